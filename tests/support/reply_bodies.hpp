#pragma once

// Reply bodies and what a height query makes of each: the table that both
// the decoder's tests and the JSON-RPC client's tests go through. A finding
// of the fuzzer becomes a case here.

#include <ostream>
#include <string>
#include <vector>

#include "outcome.hpp"

namespace orvo::test {

struct DecodeCase {
  const char* name;
  std::string body;
  std::string expected;  // outcome(): "height ..." or "error ..."
};

void PrintTo(const DecodeCase& decodeCase, std::ostream* out);

// Every case, in one list that lives as long as the program.
const std::vector<DecodeCase>& decodeCases();

}  // namespace orvo::test
