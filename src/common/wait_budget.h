// How long a call waits for what another process holds.
#ifndef ORAVEX_COMMON_WAIT_BUDGET_H_
#define ORAVEX_COMMON_WAIT_BUDGET_H_

#include <cstdint>

namespace oravex {

// How long any call waits for a cross-process mutex.
constexpr std::uint32_t kMutexWaitMs = 2000;

}  // namespace oravex

#endif  // ORAVEX_COMMON_WAIT_BUDGET_H_
