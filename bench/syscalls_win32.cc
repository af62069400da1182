// The Windows build counts no system calls: the figures are the Linux
// build's.
#include "bench.h"

namespace oravex_bench {

bool CountSyscalls(int, const std::function<bool()>&, SyscallCount*,
                   std::string* why_not) {
  *why_not = "not counted on Windows";
  return false;
}

}  // namespace oravex_bench
