// OX_Poll and OX_Ack: reading the merged stream from the ring, and
// recording how far a side has consumed it.
#include "channel/log_transaction.h"
#include "common/result_codes.h"
#include "oravex.h"

namespace oravex {
namespace {

// Where a poll writes what it delivers; out_value5 and out_value6 may be
// null.
struct PollOutputs {
  std::int64_t* pub_seq;
  std::int32_t* side;
  std::int64_t* subject_id;
  std::int32_t* direction;
  double* value1;
  double* value2;
  double* value3;
  double* value4;
  double* value5;
  double* value6;

  // Tested before the transaction starts, so Deliver can write the first eight outputs without
  // testing them again.
  bool RequiredAreSet() const {
    return pub_seq != nullptr && side != nullptr && subject_id != nullptr &&
           direction != nullptr && value1 != nullptr && value2 != nullptr &&
           value3 != nullptr && value4 != nullptr;
  }

  void Deliver(const PublicationSlot& slot) const {
    *pub_seq = slot.pub_seq;
    *side = slot.side;
    *subject_id = slot.subject_id;
    *direction = slot.direction;
    *value1 = slot.value1;
    *value2 = slot.value2;
    *value3 = slot.value3;
    *value4 = slot.value4;
    if (value5 != nullptr) *value5 = slot.value5;
    if (value6 != nullptr) *value6 = slot.value6;
  }
};

// A poll whose publication the region shows applied, with no fault, is
// served from the region under the process-wide lock alone: the region
// holds only records that were flushed first. Anything else, or a slot
// that changed while it was copied, takes the locked path.
enum class RegionPoll { kDelivered, kCutShort, kTakeTheLock };

RegionPoll DeliverFromRegion(const SideContext& context, std::int64_t after,
                             const PollOutputs& outputs) {
  if (!context.channel_mutex.is_open() || !context.region_view.is_mapped()) {
    return RegionPoll::kTakeTheLock;
  }
  // As the transaction would find it, before any byte is read.
  if (!RegionIsWhole(context)) return RegionPoll::kCutShort;
  const ChannelState& state = *context.region_view.get();
  if (LoadAcquire(state.fault) != 0 || state.signature != kChannelSignature ||
      state.layout_version != kRegionLayoutVersion) {
    return RegionPoll::kTakeTheLock;
  }
  const std::int64_t last = LoadAcquire(state.last_pub_seq);
  if (after < LoadAcquire(state.acked_seq[context.side]) || after >= last ||
      last - after > kRingSlots) {
    return RegionPoll::kTakeTheLock;
  }
  const PublicationSlot& slot = RingSlot(state, after + 1);
  if (LoadAcquire(slot.pub_seq) != after + 1) return RegionPoll::kTakeTheLock;
  const PublicationSlot copy = slot;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (__atomic_load_n(&slot.pub_seq, __ATOMIC_RELAXED) != after + 1 ||
      copy.pub_seq != after + 1) {
    return RegionPoll::kTakeTheLock;  // rewritten meanwhile
  }
  outputs.Deliver(copy);
  return RegionPoll::kDelivered;
}

// The window of a side runs from its acknowledgement to last_pub_seq.
Outcome Poll(ChannelState& state, int side, std::int64_t after,
             const PollOutputs& outputs) {
  const std::int64_t last = LoadShared(state.last_pub_seq);
  if (after > last) return Stop(kInconsistent);
  if (after < state.acked_seq[side]) return Stop(kInconsistent);
  // Publishing keeps every reader within the ring; more means a damaged
  // region or log.
  if (last - after > kRingSlots) return Stop(kCapacity);
  if (after == last) return Answer(kNothing);
  const PublicationSlot& slot = RingSlot(state, after + 1);
  if (slot.pub_seq != after + 1) return Stop(kInconsistent);
  outputs.Deliver(slot);
  return Answer(kDone);
}

Outcome Acknowledge(ChannelState& state, LogTransaction& transaction,
                    SideContext& context, std::int64_t seq) {
  int side = context.side;
  const std::int64_t acked = LoadShared(state.acked_seq[side]);
  if (seq < acked) return Stop(kInconsistent);
  if (seq > state.last_pub_seq) return Stop(kInconsistent);
  if (seq == acked) return Answer(kDone);
  LogRecord record{};
  record.pub_seq = seq;
  record.kind = static_cast<std::int32_t>(RecordKind::kAcknowledgement);
  record.side = side;
  std::int32_t appended = AppendRecord(transaction, context, record);
  return appended == kDone ? Answer(kDone) : Stop(appended);
}

}  // namespace
}  // namespace oravex

using namespace oravex;

extern "C" OX_API std::int32_t OX_Poll(
    std::int32_t side, std::int64_t after, std::int64_t* out_pub_seq,
    std::int32_t* out_side, std::int64_t* out_subject_id,
    std::int32_t* out_direction, double* out_value1, double* out_value2,
    double* out_value3, double* out_value4, double* out_value5,
    double* out_value6) {
  return WithChannelLock<std::int32_t>([&](SideContext& context) {
    PollOutputs outputs{out_pub_seq, out_side,   out_subject_id, out_direction,
                        out_value1,  out_value2, out_value3,     out_value4,
                        out_value5,  out_value6};
    if (side != context.side || after < 0 || !outputs.RequiredAreSet()) {
      return kInvalidArgument;
    }
    switch (DeliverFromRegion(context, after, outputs)) {
      case RegionPoll::kDelivered:
        return kDone;
      case RegionPoll::kCutShort:
        return kIoFailure;
      case RegionPoll::kTakeTheLock:
        break;
    }
    return static_cast<std::int32_t>(RunTransaction(
        context, [&](ChannelState& state, LogTransaction&) {
          return Poll(state, context.side, after, outputs);
        }));
  });
}

extern "C" OX_API std::int32_t OX_Ack(std::int32_t side, std::int64_t seq) {
  return WithChannelLock<std::int32_t>([&](SideContext& context) {
    // A wrong side records no fault, but `seq` is judged inside the transaction, where a value out
    // of range does.
    if (side != context.side) return kInvalidArgument;
    return static_cast<std::int32_t>(RunTransaction(
        context, [&](ChannelState& state, LogTransaction& transaction) {
          return Acknowledge(state, transaction, context, seq);
        }));
  });
}
