#include "docker_refusal.hpp"

#include <array>

#include "console.hpp"

namespace orvo {

namespace {

// A text Docker writes for one of the refusals: `start` anywhere in the
// reason, then `then` somewhere after it (empty: nothing more is needed).
struct KnownText {
  DockerRefusalKind kind;
  std::string_view start;
  std::string_view then;
  // The clients that write it, as far as they were tried or reported.
  std::string_view clients;
};

constexpr std::array<KnownText, 4> kKnownTexts = {{
    // unable to resolve docker endpoint: context "x" does not exist
    {DockerRefusalKind::MissingContext,
     "unable to resolve docker endpoint: context \"", "\" does not exist",
     "20.10 (Debian 12's docker.io 20.10.24, tried)"},
    // Failed to initialize: unable to resolve docker endpoint: context "x":
    // context not found: open ~/.docker/contexts/meta/<hash>/meta.json: no
    // such file or directory
    {DockerRefusalKind::MissingContext,
     "unable to resolve docker endpoint: context \"", "\": context not found",
     "28.2.2 (tried), and the same words reported of clients since 2023"},
    // "Got " before it up to 19.03; on standard output after "ERROR:" in
    // 20.10, on standard error later.
    {DockerRefusalKind::SocketDenied,
     "permission denied while trying to connect to the Docker daemon socket "
     "at ",
     "", "19.03 and older (reported), 20.10.24 and 28.2.2 (tried)"},
    {DockerRefusalKind::SocketDenied,
     "permission denied while trying to connect to the docker API at ", "",
     "29 (29.2.1 reported)"},
}};

bool matches(const KnownText& known, std::string_view reason) {
  const std::size_t start = reason.find(known.start);
  return start != std::string_view::npos &&
         reason.find(known.then, start + known.start.size()) !=
             std::string_view::npos;
}

}  // namespace

std::optional<DockerRefusal> refusalOf(std::string_view reason) {
  for (const KnownText& known : kKnownTexts) {
    if (matches(known, reason)) {
      return DockerRefusal{known.kind, std::string(reason)};
    }
  }
  return std::nullopt;
}

std::string refusalLine(const DockerRefusal& refusal, bool escaped) {
  std::string reason =
      escaped ? escapeControls(refusal.reason) : refusal.reason;
  switch (refusal.kind) {
    case DockerRefusalKind::MissingContext:
      return format(
          "docker cannot use its context: %s -- list the contexts with "
          "'docker context ls' and pick one with 'docker context use NAME' "
          "(or set DOCKER_CONTEXT to one of them)",
          reason);
    case DockerRefusalKind::SocketDenied:
      return format(
          "docker may not use the engine's socket: %s -- check the socket's "
          "owner and permissions (ls -l on it), or point DOCKER_HOST at one "
          "you may use",
          reason);
  }
  return reason;
}

}  // namespace orvo
