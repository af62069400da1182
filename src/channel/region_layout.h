// The ChannelState region: 1,317,208 bytes of named shared memory that every
// process with a side of the channel open maps and reads in place. Its bytes
// are an interface between processes, so every size and offset is pinned.
//
// Everything except `fault` and `region_stamp` is derived from events.wal;
// a region is a cache that any transaction can rebuild from the log.
#ifndef ORAVEX_CHANNEL_REGION_LAYOUT_H_
#define ORAVEX_CHANNEL_REGION_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/little_endian.h"

namespace oravex {

constexpr std::int32_t kRegionLayoutVersion = 8;
constexpr std::int64_t kRingSlots = 16384;  // a power of two
constexpr std::size_t kIdentityUnits = 1024;  // 1023 units and a terminator
constexpr std::uint32_t kChannelStateSize = 1317208;

// One publication as the region keeps it; all zero holds none.
struct PublicationSlot {
  std::int64_t pub_seq;
  std::int64_t origin_seq;
  std::int64_t subject_id;
  double value1;
  double value2;
  double value3;
  double value4;
  double value5;
  double value6;
  std::int32_t side;
  std::int32_t direction;
};

// Arrays indexed by side have three entries; entry 0 is never written.
struct ChannelState {
  std::uint64_t signature;  // kChannelSignature (log_format.h) once set up
  std::int64_t log_stamp;   // stamp of the log this region was built from
  std::int64_t region_stamp;
  std::int64_t last_pub_seq;
  std::int64_t last_record_no;
  std::int64_t log_end;  // file offset just past the last applied record
  std::int64_t acked_seq[3];
  std::int64_t last_origin_seq[3];
  PublicationSlot last_publication[3];
  PublicationSlot ring[kRingSlots];  // publication p at ring[p mod 16384]
  char16_t identity[3][kIdentityUnits];  // empty while not registered
  std::int32_t fault;  // sticky: 0 while healthy
  std::int32_t layout_version;
};

static_assert(sizeof(PublicationSlot) == 80, "slot size");
static_assert(offsetof(PublicationSlot, pub_seq) == 0, "slot layout");
static_assert(offsetof(PublicationSlot, origin_seq) == 8, "slot layout");
static_assert(offsetof(PublicationSlot, subject_id) == 16, "slot layout");
static_assert(offsetof(PublicationSlot, value1) == 24, "slot layout");
static_assert(offsetof(PublicationSlot, value2) == 32, "slot layout");
static_assert(offsetof(PublicationSlot, value3) == 40, "slot layout");
static_assert(offsetof(PublicationSlot, value4) == 48, "slot layout");
static_assert(offsetof(PublicationSlot, value5) == 56, "slot layout");
static_assert(offsetof(PublicationSlot, value6) == 64, "slot layout");
static_assert(offsetof(PublicationSlot, side) == 72, "slot layout");
static_assert(offsetof(PublicationSlot, direction) == 76, "slot layout");

static_assert(sizeof(ChannelState) == kChannelStateSize, "region size");
static_assert(offsetof(ChannelState, signature) == 0, "region layout");
static_assert(offsetof(ChannelState, log_stamp) == 8, "region layout");
static_assert(offsetof(ChannelState, region_stamp) == 16, "region layout");
static_assert(offsetof(ChannelState, last_pub_seq) == 24, "region layout");
static_assert(offsetof(ChannelState, last_record_no) == 32, "region layout");
static_assert(offsetof(ChannelState, log_end) == 40, "region layout");
static_assert(offsetof(ChannelState, acked_seq) == 48, "region layout");
static_assert(offsetof(ChannelState, acked_seq[1]) == 56, "region layout");
static_assert(offsetof(ChannelState, acked_seq[2]) == 64, "region layout");
static_assert(offsetof(ChannelState, last_origin_seq) == 72, "region layout");
static_assert(offsetof(ChannelState, last_origin_seq[1]) == 80, "layout");
static_assert(offsetof(ChannelState, last_origin_seq[2]) == 88, "layout");
static_assert(offsetof(ChannelState, last_publication) == 96, "region layout");
static_assert(offsetof(ChannelState, last_publication[1]) == 176, "layout");
static_assert(offsetof(ChannelState, last_publication[2]) == 256, "layout");
static_assert(offsetof(ChannelState, ring) == 336, "region layout");
static_assert(offsetof(ChannelState, identity) == 1311056, "region layout");
static_assert(offsetof(ChannelState, identity[1]) == 1313104, "layout");
static_assert(offsetof(ChannelState, identity[2]) == 1315152, "layout");
static_assert(offsetof(ChannelState, fault) == 1317200, "region layout");
static_assert(offsetof(ChannelState, layout_version) == 1317204, "layout");

inline PublicationSlot& RingSlot(ChannelState& state, std::int64_t pub_seq) {
  return state.ring[pub_seq & (kRingSlots - 1)];
}
inline const PublicationSlot& RingSlot(const ChannelState& state,
                                      std::int64_t pub_seq) {
  return state.ring[pub_seq & (kRingSlots - 1)];
}

// Loads a field of the region that another mapper may change at any
// moment: a process of the channel that breaks the locking, or damage,
// need not wait for our mutex. A value that a check and its use must
// agree on is loaded once, through here, into a local: a plain load
// leaves the compiler free to load it again between them.
template <typename Field>
inline Field LoadShared(const Field& field) {
  static_assert(std::is_integral_v<Field>, "a counter, sequence or code");
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// A delivering poll copies its slot without the channel mutex
// (poll_ack.cc). The apply step therefore rewrites a slot with its pub_seq
// cleared first and stores the last_pub_seq that covers it with release
// after it; the poll loads last_pub_seq and the slot's pub_seq with
// acquire and checks pub_seq again after the copy, as a seqlock reader
// does. The region is plain memory that other processes map, not
// std::atomic objects, hence the compiler's atomic built-ins.
template <typename Field>
inline Field LoadAcquire(const Field& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename Field>
inline void StoreRelease(Field& field, Field value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}
inline void WriteSlot(PublicationSlot& to, const PublicationSlot& slot) {
  __atomic_store_n(&to.pub_seq, 0, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  to = slot;
}

inline bool IsRegistered(const ChannelState& state, int side) {
  return state.identity[side][0] != 0;
}

// next = current + 1, without overflowing at the largest value.
inline bool IsSuccessor(std::int64_t current, std::int64_t next) {
  return current != INT64_MAX && next == current + 1;
}

inline int PeerOf(int side) { return 3 - side; }

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_REGION_LAYOUT_H_
