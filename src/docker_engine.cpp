#include "docker_engine.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "console.hpp"
#include "docker_commands.hpp"
#include "docker_probes.hpp"
#include "docker_refusal.hpp"
#include "settings.hpp"
#include "white_space.hpp"

namespace orvo {

namespace {

DockerEngine appEngine(std::string name, std::string_view app) {
  DockerEngine engine;
  engine.waitName = name;
  engine.name = std::move(name);
  engine.program = "open";
  engine.startArgs = {"-a", std::string(app)};
  return engine;
}

DockerEngine orbStackEngine() { return appEngine("OrbStack", "OrbStack"); }

DockerEngine rancherDesktopEngine() {
  return appEngine("Rancher Desktop", "Rancher Desktop");
}

DockerEngine colimaEngine(std::string_view profile) {
  DockerEngine engine;
  engine.name = "Colima";
  engine.waitName = engine.name;
  engine.program = "colima";
  engine.startArgs = {"start"};
  if (profile != "default") {
    engine.startArgs.insert(engine.startArgs.end(),
                            {"--profile", std::string(profile)});
  }
  engine.startBlocks = true;
  return engine;
}

DockerEngine podmanEngine() {
  DockerEngine engine;
  engine.name = "Podman";
  engine.waitName = engine.name;
  engine.program = "podman";
  engine.startArgs = {"machine", "start"};
  engine.startBlocks = true;
  return engine;
}

// The engines known by one socket under the home folder and one context
// name. Colima's, which hold a profile, and Podman's are read apart.
struct KnownEngine {
  std::string_view socketBelowHome;
  std::string_view contextName;
  DockerEngine (*engine)();
};

constexpr std::array<KnownEngine, 3> kKnownEngines = {{
    {".docker/run/docker.sock", "desktop-linux", dockerDesktopEngine},
    {".orbstack/run/docker.sock", "orbstack", orbStackEngine},
    {".rd/docker.sock", "rancher-desktop", rancherDesktopEngine},
}};

// `path` with each symbolic link at its end followed, relative targets
// taken from the link's directory; a link that dangles or goes on too long
// leaves the path it got to. A socket of an engine that is down may well be
// missing, so nothing here needs the path to exist.
std::filesystem::path followLinks(std::filesystem::path path) {
  constexpr int kMostLinks = 40;  // as the system's own limit on a lookup
  for (int link = 0; link < kMostLinks; ++link) {
    std::error_code error;
    const std::filesystem::path target =
        std::filesystem::read_symlink(path, error);
    if (error) {
      break;
    }
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path.lexically_normal();
}

// `path` as the system resolves it: `path` itself with every link resolved
// (realpath) where it exists, else its directory resolved and its name
// kept (the socket of an engine that is down is often missing); as written
// where neither can be resolved.
std::filesystem::path realPathOf(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (!error) {
    return resolved;
  }
  resolved = std::filesystem::canonical(path.parent_path(), error);
  if (!error && path.has_filename()) {
    return resolved / path.filename();
  }
  return path.lexically_normal();
}

// Whether `socket` is where Podman itself puts its API socket:
// podman.sock in a directory "podman" (/run/podman, /run/user/UID/podman)
// or ".podman", or under .../containers/podman/machine (macOS, one level
// of machine or provider below it allowed); or <machine>-api.sock in a
// directory "podman" ($TMPDIR/podman on macOS). A path that merely holds
// the word (a user named podman) is none of these.
bool isPodmanSocket(const std::filesystem::path& socket) {
  const std::filesystem::path dir = socket.parent_path();
  const std::string name = socket.filename().string();
  if (name == "podman.sock") {
    if (dir.filename() == "podman" || dir.filename() == ".podman") {
      return true;
    }
    std::filesystem::path up = dir;
    for (int level = 0; level < 2; ++level, up = up.parent_path()) {
      if (up.filename() == "machine" &&
          up.parent_path().filename() == "podman" &&
          up.parent_path().parent_path().filename() == "containers") {
        return true;
      }
    }
  }
  return name.ends_with("-api.sock") && dir.filename() == "podman";
}

// The engine whose socket `socket` is (already resolved), with `home` the
// home folder, resolved too.
std::optional<DockerEngine> engineOfSocket(const std::filesystem::path& socket,
                                           const std::filesystem::path& home) {
  if (!home.empty()) {
    const std::filesystem::path below = socket.lexically_relative(home);
    const std::string relative = below.generic_string();
    for (const KnownEngine& known : kKnownEngines) {
      if (relative == known.socketBelowHome) {
        return known.engine();
      }
    }
    // .colima/<profile>/docker.sock: exactly three parts.
    auto part = below.begin();
    if (std::distance(below.begin(), below.end()) == 3 && *part == ".colima" &&
        *std::next(part, 2) == "docker.sock") {
      return colimaEngine(std::next(part)->string());
    }
  }
  if (isPodmanSocket(socket)) {
    return podmanEngine();
  }
  return std::nullopt;
}

std::optional<DockerEngine> engineOfContextName(std::string_view name) {
  for (const KnownEngine& known : kKnownEngines) {
    if (name == known.contextName) {
      return known.engine();
    }
  }
  if (name == "colima") {
    return colimaEngine("default");
  }
  constexpr std::string_view kColimaProfile = "colima-";
  if (name.starts_with(kColimaProfile) && name.size() > kColimaProfile.size()) {
    return colimaEngine(name.substr(kColimaProfile.size()));
  }
  return std::nullopt;
}

}  // namespace

DockerEngine dockerDesktopEngine() {
  DockerEngine engine = appEngine("Docker Desktop", "Docker");
  engine.waitName = "Docker";
  return engine;
}

std::optional<DockerEngine> recognizeEngine(std::string_view contextLine,
                                            const std::filesystem::path& home) {
  std::string_view line = contextLine.substr(0, contextLine.find('\n'));
  line = trimWhiteSpace(line);
  // A context's name holds no blank; a socket's path may.
  const std::size_t blank = line.find(' ');
  const std::string_view name = line.substr(0, blank);
  const std::string_view endpoint =
      blank == std::string_view::npos ? "" : line.substr(blank + 1);

  constexpr std::string_view kUnixScheme = "unix://";
  if (endpoint.starts_with(kUnixScheme)) {
    // Both by their real paths: a link anywhere in either (a HOME given
    // through one, a link to ~/.orbstack/run) names the same place.
    const std::filesystem::path socket = realPathOf(followLinks(
        std::filesystem::path(endpoint.substr(kUnixScheme.size()))));
    // Only an absolute home is a place; "" or a relative one matches
    // nothing.
    std::filesystem::path homeFolder;
    if (home.is_absolute()) {
      std::error_code error;
      homeFolder = std::filesystem::canonical(home, error);
      if (error) {
        homeFolder = home.lexically_normal();
      }
    }
    if (std::optional<DockerEngine> engine =
            engineOfSocket(socket, homeFolder)) {
      return engine;
    }
  }
  return engineOfContextName(name);
}

DockerEngine clientEngine() { return engineOfContext(clientContext()); }

DockerEngine engineOfContext(const CapturedRun& context) {
  if (!context.outcome) {
    return dockerDesktopEngine();
  }
  const char* home = std::getenv("HOME");
  return recognizeEngine(context.text,
                         std::filesystem::path(home != nullptr ? home : ""))
      .value_or(dockerDesktopEngine());
}

std::string neverCameUpLine(const DockerEngine& engine) {
  return format("%s never came up. Start %s manually and re-run this.",
                engine.waitName, engine.name);
}

Expected<bool> ensureEngineUp() {
  CapturedStreams info = engineInfo();
  if (info.outcome) {
    return true;
  }
  if (const std::optional<DockerRefusal> refusal =
          refusalOf(dockerReason(info))) {
    return Error{refusalLine(*refusal)};
  }
  const DockerEngine engine = clientEngine();
  // An engine that cannot be started this way (no such application, no
  // such program) is not reported: the wait runs all the same and says so
  // at its end.
  if (!engine.startBlocks) {
    (void)runSilent(engine.program, engine.startArgs);
  }
  print("Waiting for %s to come up", engine.waitName);
  // The line the dots go on; after a starter's own progress, a new one,
  // ended only if a dot went on it.
  bool lineOpen = true;
  if (engine.startBlocks) {
    print("\n");
    (void)run(engine.program, engine.startArgs);
    lineOpen = false;
  }
  bool up = false;
  for (int attempt = 0; attempt < dockerWaitAttempts && !up; ++attempt) {
    info = engineInfo();
    up = info.outcome.hasValue();
    if (!up) {
      print(".");
      lineOpen = true;
      std::this_thread::sleep_for(waitPause);
    }
  }
  if (lineOpen) {
    print("\n");
  }
  if (!up) {
    return Error{format("%s Last answer of %s info: %v",
                        neverCameUpLine(engine), dockerProgram,
                        dockerFailure(info))};
  }
  return false;
}

}  // namespace orvo
