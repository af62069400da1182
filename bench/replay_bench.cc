#include "bench.h"
namespace oravex_bench {
void RunReplayBench() {}
}  // namespace oravex_bench
