// Arbitrary bytes in the shared region under every channel export. The
// region is shared memory that other processes write, so none of its values
// may steer a read or write outside the region's 1,317,208 bytes (the
// memory platform serves it as a heap block of exactly that size), nor any
// arithmetic out of range (the target is built with UBSan, which stops at
// the first report), whenever they are written.
//
// Input: a flags byte, then patches of the region: a u32 offset (taken
// modulo the region size), a u16 length and that many bytes. Flags: bit 0
// zeroes the region before patching, bit 1 opens side 2 instead of side 1,
// bit 2 writes the patches while the exports run: each patch then starts
// with a byte n, and is written just before the nth file or mutex step
// after the one that met the patch before it (0: before the first export).
//
// Beyond memory safety, with patches written before the exports: a fault
// outside -6..-1 never stays, no export returns a code that is not one, a
// sequence it returns lies within the stream, and a poll that reports an
// item has written it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "memory_platform.h"

namespace oravex_fuzz {
namespace {

struct RegionPatch {
  std::uint32_t steps;  // file or mutex steps to wait for, when written late
  std::uint32_t offset;
  std::string bytes;
};

std::vector<RegionPatch> ReadPatches(InputReader& input, bool late) {
  std::vector<RegionPatch> patches;
  while (input.remaining() > 0) {
    RegionPatch patch;
    patch.steps = late ? input.Byte() : 0;
    patch.offset = input.U32() % oravex::kChannelStateSize;
    std::uint32_t length = input.Byte();
    length |= std::uint32_t{input.Byte()} << 8;
    patch.bytes =
        input.Bytes(std::min(length, oravex::kChannelStateSize - patch.offset));
    patches.push_back(std::move(patch));
  }
  return patches;
}

// The patches still to be written while the exports run, and the steps met
// since the last one was.
struct LatePatches {
  std::vector<RegionPatch> patches;
  std::size_t next = 0;
  std::uint32_t steps = 0;
};
LatePatches g_late;

void WriteDuePatches() {
  std::uint8_t* region = RegionBytes(ChannelRegionName());
  while (g_late.next < g_late.patches.size() &&
         g_late.steps >= g_late.patches[g_late.next].steps) {
    const RegionPatch& patch = g_late.patches[g_late.next++];
    if (region != nullptr) {
      std::memcpy(region + patch.offset, patch.bytes.data(),
                  patch.bytes.size());
    }
    g_late.steps = 0;
  }
}

void OnStep() {
  ++g_late.steps;
  WriteDuePatches();
}

// What the exports may answer: checked only while nothing writes the
// region under them.
struct Expectations {
  bool checked;

  void Code(std::int64_t result, std::int64_t highest_success) const {
    if (!checked) return;
    if (result < -7 || result > highest_success) {
      Fail("a result that no export returns");
    }
  }
  // A pub_seq returned as a success lies within the stream.
  void Sequence(std::int64_t result) const {
    if (!checked) return;
    if (result < -7) Fail("a result that no export returns");
    if (result > 0 && result > OpenRegion()->last_pub_seq) {
      Fail("a sequence beyond the stream");
    }
  }
  void Poll(std::int32_t result, std::int64_t after,
            std::int64_t pub_seq) const {
    Code(result, 1);
    if (checked && result == 1 && pub_seq != after + 1) {
      Fail("a poll that reports an item it did not deliver");
    }
  }
  void FaultIsTheChannels() const {
    if (!checked) return;
    const std::int32_t fault = OpenRegion()->fault;
    if (fault < -6 || fault > 0) Fail("a foreign fault value stayed");
  }
};

// Every export once, with arguments taken from the hostile region where an
// export would be given them by a host reading the channel.
void CallEveryExport(int side, const oravex::ChannelState& state,
                     const Expectations& expect) {
  const std::int64_t origin = state.last_origin_seq[side];
  const std::int64_t acked = state.acked_seq[side];
  const std::int64_t last = state.last_pub_seq;
  (void)OX_Protocol();
  (void)OpenSide(side);  // busy: a side is open
  expect.Sequence(OX_PublicationKnown(side, origin > 0 ? origin : 1, 7, 1, 1.5,
                                      2.5, 0, 4, 5, 6));
  expect.FaultIsTheChannels();
  expect.Sequence(
      OX_Publish(side, origin > 0 ? origin : 1, 7, 1, 1.5, 2.5, 0, 4, 5, 6));
  std::int32_t from;
  std::int64_t subject;
  std::int32_t direction;
  double v[6];
  const std::int64_t before_last = last > 0 ? last - 1 : 0;
  for (std::int64_t after : {acked, last, before_last, std::int64_t{0}}) {
    if (after < 0) continue;
    std::int64_t pub_seq = -99;
    expect.Poll(OX_Poll(side, after, &pub_seq, &from, &subject, &direction,
                        &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]),
                after, pub_seq);
  }
  expect.Code(OX_Ack(side, last), 1);
  const std::int64_t next = origin >= 0 && origin < INT64_MAX ? origin + 1 : 1;
  expect.Sequence(OX_Publish(side, next, 8, -1, 0, 1e-300, 0, 0, 0, 0));
  expect.Code(OX_Ready(), 1);
  std::int64_t log_stamp, region_stamp, last_pub_seq;
  std::int32_t peer_ready;
  expect.Code(OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready),
              1);
  expect.FaultIsTheChannels();
}

}  // namespace

void FuzzChannelInput(InputReader& input) {
  const std::uint8_t flags = input.Byte();
  const int side = (flags & 2) != 0 ? 2 : 1;
  const bool late = (flags & 4) != 0;
  OpenSideOnTwoSidedLog(side);
  auto* region = reinterpret_cast<std::uint8_t*>(OpenRegion());
  if ((flags & 1) != 0) std::memset(region, 0, oravex::kChannelStateSize);
  g_late = LatePatches{ReadPatches(input, late)};
  WriteDuePatches();  // all of them, unless they are written late
  // A copy, so that the arguments do not change under the calls.
  const auto* state = reinterpret_cast<const oravex::ChannelState*>(region);
  static oravex::ChannelState* const snapshot = new oravex::ChannelState;
  *snapshot = *state;
  SetBeforeStepHook(late ? OnStep : nullptr);
  CallEveryExport(side, *snapshot, Expectations{!late});
  SetBeforeStepHook(nullptr);
  OX_Close();
}

}  // namespace oravex_fuzz
