// The result codes that every export returns; the public names are the
// OX_E_* constants of oravex.h, and the negative ones with their meanings
// are listed once, in result_codes.inc.
#ifndef ORAVEX_COMMON_RESULT_CODES_H_
#define ORAVEX_COMMON_RESULT_CODES_H_

#include <cstdint>

#include "oravex.h"

namespace oravex {

constexpr std::int32_t kDone = 1;
constexpr std::int32_t kReattached = 2;
constexpr std::int32_t kNothing = 0;

#define ORAVEX_RESULT_CODE(constant, public_name, summary, covers) \
  constexpr std::int32_t constant = public_name;
#include "common/result_codes.inc"
#undef ORAVEX_RESULT_CODE

// What a negative code means, for a tool or a host's message.
struct ResultCodeMeaning {
  std::int32_t code;
  const char* name;     // "OX_E_IO"
  const char* summary;  // "input/output failure"
  const char* covers;   // what oravex.h says of it
};

inline constexpr ResultCodeMeaning kResultCodeMeanings[] = {
#define ORAVEX_RESULT_CODE(constant, public_name, summary, covers) \
  {public_name, #public_name, summary, covers},
#include "common/result_codes.inc"
#undef ORAVEX_RESULT_CODE
};

// The meaning of `code`, or null for a code that is not negative and
// listed.
constexpr const ResultCodeMeaning* MeaningOf(std::int64_t code) {
  for (const ResultCodeMeaning& meaning : kResultCodeMeanings) {
    if (meaning.code == code) return &meaning;
  }
  return nullptr;
}

// The codes that a channel records as its fault: -6 to -1.
constexpr bool IsChannelFault(std::int32_t code) {
  return code >= kIdentityConflict && code <= kIoFailure;
}

constexpr std::int32_t kProtocolVersion = OX_PROTOCOL_VERSION;

}  // namespace oravex

#endif  // ORAVEX_COMMON_RESULT_CODES_H_
