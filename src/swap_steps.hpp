#pragma once

// One driver over a road's table of steps. Each row is a step of the swap:
// the step as the record names it, how to tell from the containers last read
// that it is done, what it does, and what a call of it that did not do its
// work means. The driver writes each row's step (only ever forward), passes
// over a step that is done, acts, and decides in one place (meaningOf) what
// the act's effect means for the road: go on, undo, or end with the state
// unknown, the record kept.

#include <array>
#include <cstddef>
#include <string>

#include "node_containers.hpp"
#include "swap_record.hpp"

namespace orvo {

// What a call of a step that did not do its work leads to.
enum class WhenNotDone {
  Undo,  // the road's undo, with the call's error as the failure
  GoOn,  // the road goes on; the step itself says what was left
};

// What the driver does after a step's act.
enum class AfterStep { GoOn, Undo, Unknown };

// The one judgment of a step's effect: done goes on; unknown ends the road
// with the record kept; not done goes as the row says.
AfterStep meaningOf(WhenNotDone whenNotDone, const SwapCall& call);

// A road's table is an array of these; `Run` is the road's own record of
// its run, with at least `book` (SwapBook&) in it. `done` may be null: the
// step is never passed over.
template <typename Run>
struct SwapRow {
  SwapStep step;
  bool (*done)(const Run& run);
  SwapCall (*act)(Run& run);
  WhenNotDone whenNotDone;
};

// How a road's table ended: every row done, or the undo (with the failure)
// or the state unknown (with why) that a row's act led to.
struct StepsEnd {
  AfterStep end = AfterStep::GoOn;
  std::string why;
};

// Runs `table` in its order from wherever the record stands.
template <typename Run, std::size_t N>
StepsEnd runSteps(Run& run, const std::array<SwapRow<Run>, N>& table) {
  for (const SwapRow<Run>& row : table) {
    writeStep(run.book, row.step);
    if (row.done != nullptr && row.done(run)) {
      continue;
    }
    const SwapCall call = row.act(run);
    const AfterStep after = meaningOf(row.whenNotDone, call);
    if (after != AfterStep::GoOn) {
      return {after, call.error};
    }
  }
  return {};
}

// The line of a state that could not be read again: nothing is decided on
// a guess. The record stays.
void sayStateUnknown(const SwapBook& book, const std::string& why);

// The line of a call of an undo that did not do its work: the state
// unknown, or "could not <what>: <why>; <left>" and what the next run
// does. The record stays either way.
void sayNotDone(const SwapBook& book, const SwapCall& call,
                std::string_view what, const std::string& left = "");

}  // namespace orvo
