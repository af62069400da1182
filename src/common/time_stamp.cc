/*
 * Reads the clock through the platform table, so a swapped table supplies the time.
 */
#include "common/time_stamp.h"

#include "platform/platform.h"

namespace oravex {

std::int64_t NowStamp() {
  return static_cast<std::int64_t>(platform::SystemTime() &
                                   0x7FFFFFFFFFFFFFFFull);
}

}  // namespace oravex
