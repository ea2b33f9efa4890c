#include "console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "unique_fd.hpp"
#include "utf8.hpp"

namespace orvo {

namespace {

enum class EscapeForm { Byte, CodePoint };

// "\x1b" for a byte, "\u009b" or "\u202e" for a code point.
std::string hexEscape(unsigned value, EscapeForm form) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = form == EscapeForm::Byte ? "\\x" : "\\u";
  for (int shift = form == EscapeForm::Byte ? 4 : 12; shift >= 0; shift -= 4) {
    out += kHex.at((value >> static_cast<unsigned>(shift)) & 0xFU);
  }
  return out;
}

// The bidirectional-text controls, which reorder what a line shows: the
// embeddings and overrides U+202A to U+202E, the isolates U+2066 to U+2069,
// and the marks U+200E, U+200F and U+061C.
bool isBidiControl(unsigned codePoint) {
  return (codePoint >= 0x202A && codePoint <= 0x202E) ||
         (codePoint >= 0x2066 && codePoint <= 0x2069) || codePoint == 0x200E ||
         codePoint == 0x200F || codePoint == 0x061C;
}

enum class InvalidBytes { Kept, Escaped };

std::string escape(std::string_view text, InvalidBytes invalid) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += hexEscape(byte, EscapeForm::Byte);
      continue;
    }
    // The C1 controls U+0080 to U+009F and the bidirectional ones, read as
    // UTF-8. Bytes that encode no character (an overlong form, a cut-short
    // sequence) pass as they stand unless asked for: no terminal reads them
    // as a control.
    const std::optional<Utf8Character> character =
        byte < 0x80 ? std::nullopt : readUtf8Character(text.substr(i));
    if (character &&
        (character->codePoint <= 0x9F || isBidiControl(character->codePoint))) {
      out += hexEscape(character->codePoint, EscapeForm::CodePoint);
      i += character->length - 1;
    } else if (character) {
      out += text.substr(i, character->length);
      i += character->length - 1;
    } else if (byte >= 0x80 && invalid == InvalidBytes::Escaped) {
      out += hexEscape(byte, EscapeForm::Byte);
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string escapeControls(std::string_view text) {
  return escape(text, InvalidBytes::Kept);
}

std::string escapeControlsAndInvalidUtf8(std::string_view text) {
  return escape(text, InvalidBytes::Escaped);
}

std::string formatMessage(std::string_view format,
                          std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size());
  const std::string_view* next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char directive = i + 1 < format.size() ? format[i + 1] : '\0';
    const bool takesValue =
        (directive == 's' || directive == 'v') && next != values.end();
    if (format[i] == '%' && directive == '%') {
      out += '%';
      ++i;
    } else if (format[i] == '%' && takesValue) {
      out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

void openMissingStandardStreams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // Not close-on-exec: the children are to find the null device there
    // too. The lower numbers are open by now, so open takes this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool writeOut(std::string_view text) {
  // A failure drops the rest: there is nowhere else to report it.
  return writeAll(STDOUT_FILENO, text) == 0;
}

void failWithLine(const std::string& line) {
  writeOut(line + "\n");
  std::_Exit(1);
}

}  // namespace orvo
