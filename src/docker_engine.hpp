#pragma once

// The Docker engine behind the client: which one the `docker` client points
// at, how to start it, and making sure it answers. Engines on a Mac run
// Linux in a VM of their own, each started its own way; starting Docker
// Desktop for a client set to another engine would start the wrong one (and
// Docker Desktop then switches the client's context to itself).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command_runner.hpp"
#include "expected.hpp"

namespace orvo {

// An engine the program knows how to start.
struct DockerEngine {
  // What the user is told to start: "Docker Desktop", "OrbStack", ...
  std::string name;
  // What the wait says is coming up: "Docker" for Docker Desktop (the words
  // the wait has always had), else `name`.
  std::string waitName;
  // The starter: a program looked up on the search path, and its arguments.
  std::string program;
  ArgumentList startArgs;
  // False: the starter returns at once ("open -a ..."), so it runs with its
  // output discarded before the wait's heading. True: it blocks until the
  // engine's VM is up, which can take minutes, so it runs on the terminal,
  // its progress shown, after the heading.
  bool startBlocks = false;
};

// Docker Desktop, started with "open -a Docker": also the engine started
// when the one the client points at is not recognised, as the program's
// default engine.
DockerEngine dockerDesktopEngine();

// The engine that a line of `docker context inspect` (engineContextArgs:
// the context's name, a blank, its endpoint) names, with `home` the user's
// home folder. The endpoint decides: a unix socket, by its real path (the
// links at its end followed, /var/run/docker.sock say, then its directory
// resolved; `home` resolved too; what cannot be resolved is read as
// written), at ~/.docker/run/docker.sock (Docker Desktop),
// ~/.orbstack/run/docker.sock (OrbStack), ~/.colima/<profile>/docker.sock
// (Colima), ~/.rd/docker.sock (Rancher Desktop), or where Podman puts its
// own (podman.sock in a directory "podman" or ".podman" or under
// containers/podman/machine, <machine>-api.sock in a directory "podman"):
// Podman. Where it does not, the
// context's name: desktop-linux, orbstack, colima or colima-<profile>,
// rancher-desktop. Nothing for anything else (another socket, a TCP
// endpoint, an empty line).
std::optional<DockerEngine> recognizeEngine(std::string_view contextLine,
                                            const std::filesystem::path& home);

// The engine that the answer `context` of engineContextArgs names (HOME
// the home folder); Docker Desktop when the client could not say or the
// engine is not recognised.
DockerEngine engineOfContext(const CapturedRun& context);

// The same for the client's context of this run (clientContext).
DockerEngine clientEngine();

// Makes sure the engine answers docker info. When Docker's reason is a
// refusal that no waiting mends (refusalOf: a missing context, a socket
// this user may not use), the error is its line, nothing started.
// Otherwise, when it does not answer: starts clientEngine() (its outcome is
// not looked at), prints the wait's heading ("Waiting for OrbStack to come
// up"; for a starter that blocks, the line is ended and the starter runs
// after it), then asks up to dockerWaitAttempts times, a dot and a pause
// after each failed attempt, and ends the line of dots (after a blocking
// starter, only if it holds any).
// An engine that never answers is the error neverCameUpLine and the last
// failure of docker info, Docker's reason with it (dockerFailure). True
// when it answered at once, false when it was waited for.
Expected<bool> ensureEngineUp();

// "OrbStack never came up. Start OrbStack manually and re-run this."; for
// Docker Desktop "Docker never came up. Start Docker Desktop manually ...".
std::string neverCameUpLine(const DockerEngine& engine);

}  // namespace orvo
