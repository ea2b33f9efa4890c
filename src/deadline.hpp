#pragma once

// A deadline over the work in progress, for a run that must end in a bounded
// time whatever its outside programs do (the check a launchd agent runs:
// launchd starts no new run while one is still running). While a
// DeadlineScope lives, the command runner starts no child past the deadline
// and ends (SIGKILL) every child still running at it, and a height query
// takes no longer than what is left. Without one, nothing changes.

#include <chrono>
#include <optional>

namespace orvo {

using SteadyTime = std::chrono::steady_clock::time_point;

// Sets the deadline until scope end; scopes do not nest (the inner one's
// end clears the deadline).
class DeadlineScope {
 public:
  explicit DeadlineScope(SteadyTime deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  DeadlineScope(DeadlineScope&&) = delete;
  DeadlineScope& operator=(DeadlineScope&&) = delete;
};

// The deadline in force, if any.
std::optional<SteadyTime> currentDeadline();

// `limit`, or what is left before the deadline when that is less (never
// below zero).
std::chrono::milliseconds withinDeadline(std::chrono::milliseconds limit);

}  // namespace orvo
