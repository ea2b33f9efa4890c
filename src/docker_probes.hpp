#pragma once

// The four questions about the local Docker set-up. Each runs at most one
// docker command, afresh on every call (nothing is cached), and reduces its
// answer to a truth value or a text. None prints and none fails: a command
// that fails is a negative answer. None has a time limit.

#include <string>

namespace orvo {

// True exactly when running "docker" would start a program: a find through
// an empty or relative PATH entry counts as not installed.
bool dockerInstalled();

// docker info, output discarded: true exactly when it succeeds (the engine
// answers).
bool dockerRunning();

// docker info, captured: true exactly when it succeeds and its output holds
// "Docker Desktop".
bool isDockerDesktop();

// The status line of the running orvo-node container, trimmed of white
// space; empty when none runs or docker ps fails. Only docker's standard
// output is read: a warning docker prints on its standard error must not
// pass for a container status.
std::string runningContainerStatus();

}  // namespace orvo
