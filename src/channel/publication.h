// The rules of a publication's values, shared by OX_Publish's argument check
// and the apply step, and the candidate record both publishing exports build.
#ifndef ORAVEX_CHANNEL_PUBLICATION_H_
#define ORAVEX_CHANNEL_PUBLICATION_H_

#include <cstdint>

#include "channel/log_format.h"

namespace oravex {

// subject_id > 0, direction +1 or -1, value2 finite and > 0, the other
// values finite and >= 0 (finiteness tested first; -0.0 counts as 0): the
// first of them that the record breaks, in that order, or kValid.
[[nodiscard]] EventLogVerdict CheckPublicationValues(const LogRecord& record);

// A Publication record of the arguments, pub_seq, record_no and checksum 0.
LogRecord CandidatePublication(std::int32_t side, std::int64_t origin_seq,
                               std::int64_t subject_id, std::int32_t direction,
                               double value1, double value2, double value3,
                               double value4, double value5, double value6);

// Whether a stored publication is the candidate's item: origin_seq,
// subject_id, side and direction equal, the values equal under IEEE 754
// (so +0 equals -0 and NaN never matches).
bool SamePublication(const PublicationSlot& stored, const LogRecord& candidate);

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_PUBLICATION_H_
