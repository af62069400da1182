// Arbitrary bytes in the shared region under every channel export. The
// region is shared memory that other processes write, so none of its values
// may steer a read or write outside the region's 1,317,208 bytes (the
// memory platform serves it as a heap block of exactly that size).
//
// Input: a flags byte, then patches of the region: a u32 offset (taken
// modulo the region size), a u16 length and that many bytes. Flags: bit 0
// zeroes the region before patching, bit 1 opens side 2 instead of side 1.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "memory_platform.h"

namespace oravex_fuzz {
namespace {

void Patch(std::uint8_t* region, InputReader& input) {
  while (input.remaining() > 0) {
    const std::uint32_t offset = input.U32() % oravex::kChannelStateSize;
    std::uint32_t length = input.Byte();
    length |= std::uint32_t{input.Byte()} << 8;
    const std::string bytes =
        input.Bytes(std::min(length, oravex::kChannelStateSize - offset));
    std::memcpy(region + offset, bytes.data(), bytes.size());
  }
}

// Every export once, with arguments taken from the hostile region where an
// export would be given them by a host reading the channel.
void CallEveryExport(int side, const oravex::ChannelState& state) {
  const std::int64_t origin = state.last_origin_seq[side];
  const std::int64_t acked = state.acked_seq[side];
  const std::int64_t last = state.last_pub_seq;
  (void)OX_Protocol();
  (void)OpenSide(side);  // busy: a side is open
  (void)OX_PublicationKnown(side, origin > 0 ? origin : 1, 7, 1, 1.5, 2.5, 0,
                            4, 5, 6);
  (void)OX_Publish(side, origin > 0 ? origin : 1, 7, 1, 1.5, 2.5, 0, 4, 5, 6);
  std::int64_t pub_seq;
  std::int32_t from;
  std::int64_t subject;
  std::int32_t direction;
  double v[6];
  const std::int64_t before_last = last > 0 ? last - 1 : 0;
  for (std::int64_t after : {acked, last, before_last, std::int64_t{0}}) {
    if (after < 0) continue;
    (void)OX_Poll(side, after, &pub_seq, &from, &subject, &direction, &v[0],
                  &v[1], &v[2], &v[3], &v[4], &v[5]);
  }
  (void)OX_Ack(side, last);
  const std::int64_t next = origin >= 0 && origin < INT64_MAX ? origin + 1 : 1;
  (void)OX_Publish(side, next, 8, -1, 0, 1e-300, 0, 0, 0, 0);
  (void)OX_Ready();
  std::int64_t log_stamp, region_stamp, last_pub_seq;
  std::int32_t peer_ready;
  (void)OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready);
}

}  // namespace
}  // namespace oravex_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace oravex_fuzz;
  StartChannelInput();
  InputReader input(data, size);
  const std::uint8_t flags = input.Byte();
  const int side = (flags & 2) != 0 ? 2 : 1;
  PutFile(ChannelLogPath(), TwoSidedLog(), true);
  if (OpenSide(side) != 2) Fail("opening the valid log");
  auto* region = reinterpret_cast<std::uint8_t*>(OpenRegion());
  if ((flags & 1) != 0) std::memset(region, 0, oravex::kChannelStateSize);
  Patch(region, input);
  // A copy, so that the arguments do not change under the calls.
  const auto* state = reinterpret_cast<const oravex::ChannelState*>(region);
  static oravex::ChannelState* const snapshot = new oravex::ChannelState;
  *snapshot = *state;
  CallEveryExport(side, *snapshot);
  OX_Close();
  return 0;
}
