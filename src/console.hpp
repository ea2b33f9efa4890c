#pragma once

// The program's messages. Everything goes to standard output, each message
// handed to the operating system in one write the moment it is produced (no
// buffering), so that our lines, the output of children on the same terminal
// and the waiting dots come out in order. Nothing is written to standard
// error.

#include <initializer_list>
#include <string>
#include <string_view>

#include "expected.hpp"

namespace orvo {

namespace detail {
inline std::string_view asText(std::string_view text) { return text; }
inline std::string_view asText(const Error& error) { return error.text; }
}  // namespace detail

// printf-style formatting over texts: each "%s" or "%v" takes the next value
// unchanged ("%v" is meant for an error's text), "%%" is a single "%". Any
// other "%" sequence, and a directive with no value left, is copied as it
// stands; values beyond the directives are dropped.
std::string formatMessage(std::string_view format,
                          std::initializer_list<std::string_view> values);

// Accepts texts and Errors only, so a wrong value does not compile.
template <typename... Values>
std::string format(std::string_view format, const Values&... values) {
  return formatMessage(format, {detail::asText(values)...});
}

// The text with every control character (bytes 0x00 to 0x1F and 0x7F, the
// C1 controls U+0080 to U+009F, and the bidirectional-text controls U+202A
// to U+202E, U+2066 to U+2069, U+200E, U+200F and U+061C) written as a
// visible escape (\x1b, \u009b, \u202e), so text from outside (a remote
// host, Docker, the user) cannot drive the user's terminal or reorder what
// a line shows.
std::string escapeControls(std::string_view text);

// As escapeControls, and each byte that is not part of a valid UTF-8
// encoding written as a byte escape too (\xff), for a line that is about
// those bytes.
std::string escapeControlsAndInvalidUtf8(std::string_view text);

// Called first thing in main: opens the null device onto each of the
// descriptors 0, 1 and 2 that is closed, so that no descriptor opened later
// (a file, a pipe, a socket of libcurl's) takes a standard stream's number
// and receives our messages. Children inherit the null device there. A
// failure leaves the descriptor closed; there is nowhere to report it.
void openMissingStandardStreams();

// Writes the whole text to standard output in as few writes as the system
// allows: a partial write or an interrupted one is continued, and a
// standard output that is not ready (non-blocking, its reader behind) is
// waited for. When standard output cannot be written at all (closed, the
// disk behind it full, a reader gone), the rest of the text is dropped;
// there is nowhere else to report it. Returns whether the whole text was
// written.
bool writeOut(std::string_view text);

template <typename... Values>
void print(std::string_view format, const Values&... values) {
  writeOut(orvo::format(format, values...));
}

// Writes the formatted line (a line feed is added) and ends the process at
// once with exit status 1: no clean-up, nothing the caller would have done
// afterwards runs.
[[noreturn]] void failWithLine(const std::string& line);

template <typename... Values>
[[noreturn]] void fail(std::string_view format, const Values&... values) {
  failWithLine(orvo::format(format, values...));
}

}  // namespace orvo
