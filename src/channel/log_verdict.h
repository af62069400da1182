// Which rule of events.wal a header or a record breaks. The library answers
// every verdict but kValid with -3; oxlog prints the verdict's name, so both
// judge a log by the same rules.
#ifndef ORAVEX_CHANNEL_LOG_VERDICT_H_
#define ORAVEX_CHANNEL_LOG_VERDICT_H_

#include <cstdint>

namespace oravex {

enum class EventLogVerdict : std::int32_t {
#define ORAVEX_EVENT_LOG_VERDICT(verdict, name) verdict,
#include "channel/log_verdicts.inc"
#undef ORAVEX_EVENT_LOG_VERDICT
};

// A short lowercase name, such as "checksum-mismatch".
const char* VerdictName(EventLogVerdict verdict);

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_LOG_VERDICT_H_
