// Linux: who holds flock locks on a file, from the kernel's lock table
// (/proc/locks). Reading the table takes no lock and opens nothing of the
// file's, so it never disturbs the holders.
#ifndef ORAVEX_TOOLS_OXLOG_PROC_LOCKS_H_
#define ORAVEX_TOOLS_OXLOG_PROC_LOCKS_H_

#include <sys/types.h>

#include <vector>

namespace oxlog {

struct FlockHolder {
  pid_t pid = 0;  // the process that took the lock
  bool exclusive = false;
};

// False when the table cannot be read. The kernel lists the table a page at
// a time, so a reading made while other locks come and go can miss a line.
bool FlocksOn(dev_t device, ino_t inode, std::vector<FlockHolder>* holders);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_PROC_LOCKS_H_
