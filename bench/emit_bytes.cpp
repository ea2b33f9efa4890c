// Writes N bytes to standard output, 64 KiB at a time, as fast as it can:
// the child whose output the capture benchmark reads.
// Usage: emit_bytes N

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  unsigned long long left = std::strtoull(argv[1], nullptr, 10);
  std::array<char, 65536> block{};
  block.fill('x');
  while (left > 0) {
    const std::size_t want = left < block.size() ? left : block.size();
    const ssize_t wrote = ::write(STDOUT_FILENO, block.data(), want);
    if (wrote <= 0) {
      return 1;
    }
    left -= static_cast<unsigned long long>(wrote);
  }
  return 0;
}
