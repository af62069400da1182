// OX_Publish and OX_PublicationKnown: adding an item to the stream, and
// asking whether it is there, idempotently by the side's origin sequence.
#include "channel/log_transaction.h"
#include "channel/publication.h"
#include "common/result_codes.h"
#include "oravex.h"

namespace oravex {
namespace {

// A publication may run at most this far ahead of either side's
// acknowledgement, so every unacknowledged item is still in the ring.
constexpr std::int64_t kMaxUnacknowledged = kRingSlots;

bool RunsTooFarAhead(std::int64_t next, std::int64_t acked) {
  return static_cast<__int128>(next) - acked > kMaxUnacknowledged;
}

// The sequence stored for the side's latest item, or -3 when it
// lies outside the stream: the region was written by another mapper or
// damaged. OX_Publish records that, since it would otherwise append on the
// damage; OX_PublicationKnown only answers.
std::int64_t StoredSequence(const ChannelState& state, int side) {
  const std::int64_t stored = LoadShared(state.last_publication[side].pub_seq);
  return stored >= 1 && stored <= state.last_pub_seq ? stored : kInconsistent;
}

Outcome Publish(ChannelState& state, LogTransaction& transaction,
                SideContext& context, LogRecord& candidate) {
  int side = candidate.side;
  const std::int64_t latest = LoadShared(state.last_origin_seq[side]);
  if (candidate.origin_seq == latest) {
    // A repeat writes nothing, so it succeeds even on a full ring or log.
    std::int64_t stored = StoredSequence(state, side);
    if (stored < 0) return Stop(kInconsistent);
    return SamePublication(state.last_publication[side], candidate)
               ? Answer(stored)
               : Stop(kInconsistent);
  }
  if (!IsSuccessor(latest, candidate.origin_seq)) return Stop(kInconsistent);
  const std::int64_t last = LoadShared(state.last_pub_seq);
  if (last == INT64_MAX) return Stop(kCapacity);
  std::int64_t next = last + 1;
  if (RunsTooFarAhead(next, state.acked_seq[1]) ||
      RunsTooFarAhead(next, state.acked_seq[2])) {
    return Stop(kCapacity);
  }
  candidate.pub_seq = next;
  std::int32_t appended = AppendRecord(transaction, context, candidate);
  return appended == kDone ? Answer(next) : Stop(appended);
}

Outcome Lookup(const ChannelState& state, const LogRecord& candidate) {
  int side = candidate.side;
  const std::int64_t latest = LoadShared(state.last_origin_seq[side]);
  if (candidate.origin_seq == latest) {
    std::int64_t stored = StoredSequence(state, side);
    return Answer(stored > 0 &&
                          SamePublication(state.last_publication[side],
                                          candidate)
                      ? stored
                      : kInconsistent);
  }
  // Not in the channel yet, and the next item expected.
  if (IsSuccessor(latest, candidate.origin_seq)) return Answer(kNothing);
  return Answer(kInconsistent);
}

}  // namespace
}  // namespace oravex

using namespace oravex;

extern "C" OX_API std::int64_t OX_Publish(
    std::int32_t side, std::int64_t origin_seq, std::int64_t subject_id,
    std::int32_t direction, double value1, double value2, double value3,
    double value4, double value5, double value6) {
  return WithChannelLock<std::int64_t>([&](SideContext& context) {
    LogRecord candidate =
        CandidatePublication(side, origin_seq, subject_id, direction, value1,
                             value2, value3, value4, value5, value6);
    if (side != context.side || origin_seq <= 0 ||
        CheckPublicationValues(candidate) != EventLogVerdict::kValid) {
      return static_cast<std::int64_t>(kInvalidArgument);
    }
    return RunTransaction(context,
                          [&](ChannelState& state, LogTransaction& transaction) {
                            return Publish(state, transaction, context,
                                           candidate);
                          });
  });
}

extern "C" OX_API std::int64_t OX_PublicationKnown(
    std::int32_t side, std::int64_t origin_seq, std::int64_t subject_id,
    std::int32_t direction, double value1, double value2, double value3,
    double value4, double value5, double value6) {
  return WithChannelLock<std::int64_t>([&](SideContext& context) {
    // The values only take part in the comparison, so they are not checked.
    if (side != context.side || (side != 1 && side != 2) || origin_seq <= 0) {
      return static_cast<std::int64_t>(kInvalidArgument);
    }
    LogRecord candidate =
        CandidatePublication(side, origin_seq, subject_id, direction, value1,
                             value2, value3, value4, value5, value6);
    return RunTransaction(context,
                          [&](ChannelState& state, LogTransaction&) {
                            return Lookup(state, candidate);
                          });
  });
}
