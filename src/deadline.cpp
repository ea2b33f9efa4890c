#include "deadline.hpp"

#include <algorithm>

namespace orvo {

namespace {

// One thread runs the program from start to end, so one value serves.
std::optional<SteadyTime> deadlineInForce;

}  // namespace

DeadlineScope::DeadlineScope(SteadyTime deadline) {
  deadlineInForce = deadline;
}

DeadlineScope::~DeadlineScope() { deadlineInForce.reset(); }

std::optional<SteadyTime> currentDeadline() { return deadlineInForce; }

std::chrono::milliseconds withinDeadline(std::chrono::milliseconds limit) {
  if (!deadlineInForce) {
    return limit;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadlineInForce - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds{0}, limit);
}

}  // namespace orvo
