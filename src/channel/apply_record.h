// The apply step: the only place where a record changes the region's
// sequences, acknowledgements, ring and identities, for a record just
// written and a record replayed alike, and where every rule of the log is
// judged.
#ifndef ORAVEX_CHANNEL_APPLY_RECORD_H_
#define ORAVEX_CHANNEL_APPLY_RECORD_H_

#include <cstdint>

#include "channel/log_format.h"
#include "channel/log_verdict.h"
#include "channel/region_layout.h"

namespace oravex {

// Applies one record whose checksum is `checksum` to the region, or names
// the rule of the log that it breaks and leaves the region unchanged.
[[nodiscard]] EventLogVerdict ApplyRecord(ChannelState& state,
                                          const LogRecord& record,
                                          std::uint64_t checksum);

// The rule of the log that ApplyRecord would find the record breaking on
// this region, which stays unchanged, or kValid.
[[nodiscard]] EventLogVerdict CheckRecord(const ChannelState& state,
                                          const LogRecord& record,
                                          std::uint64_t checksum);

// The region of a log with this header before any record is applied.
void InitialiseRegion(ChannelState& state, const LogHeader& header);

// Whether the region's sequences agree with each other as the apply step
// keeps them: each side's origin sequence and latest publication, the
// acknowledgements within the stream, the latest item in its ring slot.
// Another mapper can break that; a record appended on such a region could
// be one that the replay of the log refuses.
[[nodiscard]] bool SequencesAgree(const ChannelState& state);

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_APPLY_RECORD_H_
