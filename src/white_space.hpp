#pragma once

// White space as the program understands it wherever it trims a text or
// splits it into fields: the characters of the Unicode White_Space property
// (tab to carriage return, blank, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), the text read as UTF-8. A byte
// that is not part of valid UTF-8 is never white space.

#include <string_view>
#include <vector>

namespace orvo {

// The text without its leading and trailing white space.
std::string_view trimWhiteSpace(std::string_view text);

// The text split at runs of white space; white space at either end gives no
// empty field.
std::vector<std::string_view> splitFields(std::string_view text);

// The text's lines, each without its line feed; a last line without one
// counts, and a text that ends with one has no empty line after it.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace orvo
