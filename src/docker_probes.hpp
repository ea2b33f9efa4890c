#pragma once

// The questions about the local Docker set-up. Each runs at most one
// docker command, afresh on every call (nothing is cached), and reduces its
// answer to a truth value or a text. None prints. The two that decide what
// the installer may replace or how it attaches the node tell a failed
// command apart from a negative answer; for the others a command that fails
// is a negative answer. None has a time limit.

#include <string>

#include "command_runner.hpp"
#include "expected.hpp"

namespace orvo {

// True exactly when running "docker" would start a program: a find through
// an empty or relative PATH entry counts as not installed.
bool dockerInstalled();

// docker info, output discarded: true exactly when it succeeds (the engine
// answers).
bool dockerRunning();

// docker info, its two streams captured apart: the outcome says whether
// the engine answers, and of a failure dockerReason says why.
CapturedStreams engineInfo();

// docker info, captured: whether its output (either stream) holds "Docker
// Desktop"; the command's error outcome, with Docker's reason
// (dockerFailure), when it fails, whatever it printed (an engine that could
// not be asked is no answer about its flavour).
Expected<bool> isDockerDesktop();

// The status line of the running orvo-node container, trimmed of white
// space; empty when docker ps succeeded and lists none; the command's error
// outcome, with Docker's reason (dockerFailure), when docker ps fails, so
// that a failure is never taken for "no node". The status is read from
// docker's standard output alone: a warning docker prints on its standard
// error must not pass for a container status.
Expected<std::string> runningContainerStatus();

// The same of the orvo-node container whether it runs or not (docker ps
// -a): the status line of one that is there, empty when none is.
Expected<std::string> nodeContainerStatus();

// The docker client's current context (engineContextArgs), its standard
// output alone (a warning of the client's must not pass for the context),
// asked once a run: a road that installs or swaps needs it both for its
// record's file and, when the engine is down, for which engine to start,
// and one answer makes both name the same engine.
const CapturedRun& clientContext();

}  // namespace orvo
