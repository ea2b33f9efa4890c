#include "console.hpp"

#include <unistd.h>

#include <cstdlib>

#include "unique_fd.hpp"

namespace orvo {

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

void writeOut(std::string_view text) {
  // A failure drops the rest: there is nowhere else to report it.
  (void)writeAll(STDOUT_FILENO, text);
}

void failWithLine(const std::string& line) {
  writeOut(line + "\n");
  std::_Exit(1);
}

}  // namespace orvo
