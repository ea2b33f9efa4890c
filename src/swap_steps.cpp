#include "swap_steps.hpp"

#include "console.hpp"

namespace orvo {

AfterStep meaningOf(WhenNotDone whenNotDone, const SwapCall& call) {
  switch (call.effect) {
    case Effect::Done:
      return AfterStep::GoOn;
    case Effect::Unknown:
      return AfterStep::Unknown;
    case Effect::NotDone:
      break;
  }
  return whenNotDone == WhenNotDone::Undo ? AfterStep::Undo : AfterStep::GoOn;
}

void sayStateUnknown(const SwapBook& book, const std::string& why) {
  print(
      "the state of the node's containers is unknown: the engine could not "
      "be asked again (%s); %s\n",
      why, nextRunText(book));
}

void sayNotDone(const SwapBook& book, const SwapCall& call,
                std::string_view what, const std::string& left) {
  if (call.effect == Effect::Unknown) {
    sayStateUnknown(book, call.error);
    return;
  }
  print("could not %s: %s; %s%s\n", what, call.error,
        left.empty() ? std::string() : left + "; ", nextRunText(book));
}

}  // namespace orvo
