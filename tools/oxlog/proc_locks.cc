/*
 * Turns the lines of /proc/locks into FlockHolder records and picks out those of one file.
 * ReadFlockTable appends without clearing, so several readings can pile up in one vector, which
 * HoldersOf then filters. Repeats are kept, so a lock seen in two readings appears twice.
 */
#include "proc_locks.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>

namespace oxlog {

// A line reads "1: FLOCK  ADVISORY  WRITE 4711 00:1a:12345 0 EOF"; a
// waiter's line has "->" after the number and holds nothing.
bool ReadFlockTable(std::vector<FlockHolder>* holders) {
  std::FILE* table = std::fopen("/proc/locks", "re");
  if (table == nullptr) return false;
  char line[512];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned int major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::strstr(line, "->") != nullptr) continue;
    // The widths leave room for the terminator in the 16-byte buffers. The skipped line number is
    // not counted, so a full match is 7; device numbers are hexadecimal, the inode decimal.
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode,
                    access, &pid, &major_number, &minor_number,
                    &inode) != 7 ||
        std::strcmp(kind, "FLOCK") != 0) {
      continue;
    }
    FlockHolder holder;
    holder.device = makedev(major_number, minor_number);
    holder.inode = static_cast<ino_t>(inode);
    holder.pid = static_cast<pid_t>(pid);
    holder.exclusive = std::strcmp(access, "WRITE") == 0;
    holders->push_back(holder);
  }
  std::fclose(table);
  return true;
}

std::vector<FlockHolder> HoldersOf(const std::vector<FlockHolder>& table,
                                   dev_t device, ino_t inode) {
  std::vector<FlockHolder> holders;
  for (const FlockHolder& holder : table) {
    // Inode numbers are unique only within one device, so both must match.
    if (holder.device == device && holder.inode == inode) {
      holders.push_back(holder);
    }
  }
  return holders;
}

}  // namespace oxlog
