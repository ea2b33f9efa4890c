#pragma once

// The failures of `docker info` that no waiting mends: the client's context
// does not exist, or the client may not use the engine's socket. Starting an
// engine for them would start one the client does not use (and Docker
// Desktop, once up, switches the client's context to itself), then wait a
// minute for nothing. Every other failure is an engine that is down.
//
// Docker's texts for them are read here and nowhere else, from one table
// (docker_refusal.cpp) that names the client versions each comes from.

#include <optional>
#include <string>
#include <string_view>

namespace orvo {

enum class DockerRefusalKind {
  MissingContext,  // DOCKER_CONTEXT or the current context names none
  SocketDenied,    // the engine's socket refuses this user
};

struct DockerRefusal {
  DockerRefusalKind kind = DockerRefusalKind::MissingContext;
  std::string reason;  // Docker's own words (dockerReason), as it wrote them
};

// The refusal that Docker's reason for a failed docker info names, by the
// table of known texts; none for any other reason.
std::optional<DockerRefusal> refusalOf(std::string_view reason);

// The one line that says so, without a line feed: Docker's reason, escaped
// (escapeControls) unless `escaped` is false (for JSON), then what to do.
std::string refusalLine(const DockerRefusal& refusal, bool escaped = true);

}  // namespace orvo
