// A stand-in for docker and open that answers at once, for measuring the
// program's own cost: copied (or linked) as bin/docker and bin/open, it
// answers by its name and first argument, with no shell and, linked
// statically, no dynamic loader in between.
//
//   INSTANT_TOOL_CONTAINER_STATUS  what "docker ps" prints (nothing when unset:
//                                  no container runs, the installer road)
//   INSTANT_TOOL_LOG               when set, each call appends its arguments
//                                  to this file, one call a line, the
//                                  arguments separated by tabs
//   INSTANT_TOOL_DATA_DIR          the directory the running node binds to
//                                  /data, as its inspect says (/tmp when
//                                  unset)
// The data directory check ("docker run --rm ... -v DIR:/data IMAGE
// /data/NAME") prints DIR/NAME, as an engine that sees the directory does.
// The inspect of a container's facts (a format that asks for its binds)
// prints those of a running node of the program's; df in the node prints
// a disk with room, and an image's size 300 MB. Every other call succeeds,
// printing a line where docker would.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void logCall(int argc, char** argv) {
  const char* log = std::getenv("INSTANT_TOOL_LOG");
  if (log == nullptr) {
    return;
  }
  std::string line = argv[0];
  for (int i = 1; i < argc; ++i) {
    line += '\t';
    line += argv[i];
  }
  line += '\n';
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    writeAll(fd, line);
    ::close(fd);
  }
}

// What a container with `argv`'s binding of /data prints of the file its
// last argument names there.
void catBoundFile(int argc, char** argv) {
  constexpr std::string_view kBound = ":/data";
  std::string dir;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.ends_with(kBound)) {
      dir = arg.substr(0, arg.size() - kBound.size());
    }
  }
  const std::string_view file = argv[argc - 1];
  if (dir.empty() || !file.starts_with("/data/")) {
    return;
  }
  const std::string path = dir + std::string(file.substr(5));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  std::array<char, 4096> buffer{};
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) {
      break;
    }
    writeAll(STDOUT_FILENO,
             std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
}

// Whether an inspect asks for a container's facts, not its command alone.
bool asksForFacts(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]).find("\"binds\":") !=
        std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  logCall(argc, argv);
  if (baseName(argv[0]) != "docker" || argc < 2) {
    return 0;
  }
  const std::string_view command = argv[1];
  if (command == "info") {
    writeAll(STDOUT_FILENO, "Operating System: Docker Desktop\n");
  } else if (command == "ps") {
    const char* status = std::getenv("INSTANT_TOOL_CONTAINER_STATUS");
    if (status != nullptr && *status != '\0') {
      writeAll(STDOUT_FILENO, std::string(status) + "\n");
    }
  } else if (command == "inspect" && asksForFacts(argc, argv)) {
    const char* dataDir = std::getenv("INSTANT_TOOL_DATA_DIR");
    writeAll(STDOUT_FILENO,
             std::string(R"({"command":["--p2p-port","7000"],"binds":[")") +
                 (dataDir != nullptr ? dataDir : "/tmp") +
                 R"(:/data"],"status":"running","restarts":0,)"
                 R"("image":"sha256:0123","id":"4f2c9e0d1b7a",)"
                 R"("name":"/orvo-node","imageName":"quillstan-chain:minimal",)"
                 R"("labels":{"network.orvo.node-installer":"1"},)"
                 R"("entrypoint":["/usr/local/bin/quillstan-chain"]})"
                 "\n");
  } else if (command == "exec") {
    writeAll(STDOUT_FILENO,
             "Filesystem     1024-blocks     Used Available Capacity Mounted "
             "on\noverlay           61255492 12000000  46114004      21% /\n");
  } else if (command == "image") {
    writeAll(STDOUT_FILENO, "300000000\n");
  } else if (command == "inspect") {
    writeAll(STDOUT_FILENO,
             R"(["--p2p-port","7000","--rpc-port","8000","--peers",)"
             R"("198.51.100.10:7000,198.51.100.11:7000","--data-dir","/data",)"
             R"("--validator-address","0xAbC123"])"
             "\n");
  } else if (command == "build") {
    writeAll(STDOUT_FILENO, "Successfully tagged quillstan-chain:minimal\n");
  } else if (command == "run" && argc > 2 &&
             std::string_view(argv[2]) == "--rm") {
    catBoundFile(argc, argv);
  } else if (command == "run") {
    writeAll(STDOUT_FILENO, "4f2c9e0d1b7a\n");
  }
  return 0;
}
