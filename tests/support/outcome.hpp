#pragma once

// What a height query gave, as one comparable text: the decoder's tests, the
// client's tests and the fuzz target (which links no test library) all
// compare outcomes through this one header.

#include <string>

#include "expected.hpp"

namespace orvo::test {

// "height <text>" or "error <text>": a height and an error never collide.
inline std::string outcome(const Expected<std::string>& height) {
  return height ? "height " + height.value() : "error " + height.error().text;
}

}  // namespace orvo::test
