#include "proc_locks.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>

namespace oxlog {

// A line reads "1: FLOCK  ADVISORY  WRITE 4711 00:1a:12345 0 EOF"; a
// waiter's line has "->" after the number and is not a holder.
bool FlocksOn(dev_t device, ino_t inode, std::vector<FlockHolder>* holders) {
  holders->clear();
  std::FILE* table = std::fopen("/proc/locks", "re");
  if (table == nullptr) return false;
  char line[512];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned int major_number = 0, minor_number = 0;
    unsigned long long number = 0;
    if (std::strstr(line, "->") != nullptr) continue;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode,
                    access, &pid, &major_number, &minor_number,
                    &number) != 7) {
      continue;
    }
    if (std::strcmp(kind, "FLOCK") != 0 || number != inode ||
        major_number != major(device) || minor_number != minor(device)) {
      continue;
    }
    holders->push_back(
        {static_cast<pid_t>(pid), std::strcmp(access, "WRITE") == 0});
  }
  std::fclose(table);
  return true;
}

}  // namespace oxlog
