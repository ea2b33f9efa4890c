// Prints the numbers of the descriptors open in this process, one per line,
// in ascending order: a child for the tests that no descriptor leaks.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

int main() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 2;
  }
  const int own = dirfd(dir);
  std::set<int> open;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && std::stoi(name) != own) {
      open.insert(std::stoi(name));
    }
  }
  closedir(dir);
  for (const int fd : open) {
    std::printf("%d\n", fd);
  }
  return 0;
}
