// Time stamps: 100-ns intervals since 1601-01-01 UTC, top bit cleared.
#ifndef ORAVEX_COMMON_TIME_STAMP_H_
#define ORAVEX_COMMON_TIME_STAMP_H_

#include <cstdint>

namespace oravex {

// The current system time as a stamp; never negative.
std::int64_t NowStamp();

}  // namespace oravex

#endif  // ORAVEX_COMMON_TIME_STAMP_H_
