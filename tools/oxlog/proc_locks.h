// Linux: who holds flock locks on which file, from the kernel's lock table
// (/proc/locks). Reading the table takes no lock and opens nothing of the
// files', so it never disturbs the holders.
#ifndef ORAVEX_TOOLS_OXLOG_PROC_LOCKS_H_
#define ORAVEX_TOOLS_OXLOG_PROC_LOCKS_H_

#include <sys/types.h>

#include <vector>

namespace oxlog {

struct FlockHolder {
  dev_t device = 0;
  ino_t inode = 0;
  pid_t pid = 0;  // the process that took the lock
  bool exclusive = false;
};

// Every flock lock held now (waiters are left out); false when the table
// cannot be read. The kernel lists the table a page at a time, so a reading
// made while other locks come and go can miss a line: callers read it a
// few times and join what they find.
bool ReadFlockTable(std::vector<FlockHolder>* holders);

// The holders of locks on one file.
std::vector<FlockHolder> HoldersOf(const std::vector<FlockHolder>& table,
                                   dev_t device, ino_t inode);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_PROC_LOCKS_H_
