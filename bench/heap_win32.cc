#include "bench.h"

namespace oravex_bench {

// Not measured under Windows; the figure is reported from the Linux build.
std::int64_t HeapBytesInUse() { return -1; }

}  // namespace oravex_bench
