// The result codes that every export returns; the public names are the
// OX_E_* constants of oravex.h.
#ifndef ORAVEX_COMMON_RESULT_CODES_H_
#define ORAVEX_COMMON_RESULT_CODES_H_

#include <cstdint>

#include "oravex.h"

namespace oravex {

constexpr std::int32_t kDone = 1;
constexpr std::int32_t kReattached = 2;
constexpr std::int32_t kNothing = 0;
constexpr std::int32_t kIoFailure = OX_E_IO;
constexpr std::int32_t kCapacity = OX_E_CAPACITY;
constexpr std::int32_t kInconsistent = OX_E_INCONSISTENT;
constexpr std::int32_t kMutexFailure = OX_E_MUTEX;
constexpr std::int32_t kBusy = OX_E_BUSY;
constexpr std::int32_t kIdentityConflict = OX_E_IDENTITY;
constexpr std::int32_t kInvalidArgument = OX_E_ARGUMENT;

// The codes that a channel records as its fault: -6 to -1.
constexpr bool IsChannelFault(std::int32_t code) {
  return code >= kIdentityConflict && code <= kIoFailure;
}

constexpr std::int32_t kProtocolVersion = OX_PROTOCOL_VERSION;

}  // namespace oravex

#endif  // ORAVEX_COMMON_RESULT_CODES_H_
