#include <malloc.h>

#include "bench.h"

namespace oravex_bench {

// glibc's count of bytes handed out by malloc, mmapped blocks included.
std::int64_t HeapBytesInUse() {
  struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

}  // namespace oravex_bench
