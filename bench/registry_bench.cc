#include "bench.h"
namespace oravex_bench {
void RunRegistryBench() {}
}  // namespace oravex_bench
