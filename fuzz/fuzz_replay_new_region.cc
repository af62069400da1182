// Arbitrary events.wal bytes replayed into a new region by OX_Init.
//
// Input: one flags byte, then the file. Flags: bit 0 repairs the checksum of
// every whole record and bit 1 their numbering, so that the replay gets past
// its first test; bit 2 opens side 2 instead of side 1; bit 3 gives the
// records after the 24 header bytes in compact form (fuzz_support.h).
//
// Beyond memory safety: a replay that succeeds leaves the region's
// invariants intact, a region rebuilt from the same log is identical, and
// the reads that follow find the stream where the invariants put it.
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "memory_platform.h"

namespace oravex_fuzz {
namespace {

void ReadTheStream(int side, const oravex::ChannelState& state) {
  std::int64_t log_stamp = 0, region_stamp = 0, last_pub_seq = -1;
  std::int32_t peer_ready = -1;
  if (OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready) != 1 ||
      last_pub_seq != state.last_pub_seq || peer_ready != 0) {
    Fail("OX_Info on a healthy channel");
  }
  const std::int64_t next = state.last_origin_seq[side] + 1;
  if (OX_PublicationKnown(side, next, 7, 1, 1, 1, 1, 1, 1, 1) != 0) {
    Fail("the next origin sequence is reported as known");
  }
  std::int64_t pub_seq;
  std::int32_t from;
  std::int64_t subject;
  std::int32_t direction;
  double v[6];
  const std::int64_t after = state.acked_seq[side];
  std::int32_t polled = OX_Poll(side, after, &pub_seq, &from, &subject,
                                &direction, &v[0], &v[1], &v[2], &v[3], &v[4],
                                &v[5]);
  // The ring holds every publication within 16384 of the end; a log may
  // hold a reader further behind, which is refused as capacity.
  if (polled == 1 ? pub_seq != after + 1 : polled != 0 && polled != -2) {
    Fail("poll from the acknowledgement");
  }
}

}  // namespace

void FuzzChannelInput(InputReader& input) {
  const std::uint8_t flags = input.Byte();
  const int side = (flags & 4) != 0 ? 2 : 1;
  std::string file = input.Rest();
  if (file.size() > oravex::kLogHeaderSize && (flags & 8) != 0) {
    file.replace(oravex::kLogHeaderSize, std::string::npos,
                 ExpandCompactRecords(file.substr(oravex::kLogHeaderSize)));
  }
  if ((flags & 3) != 0 && file.size() > oravex::kLogHeaderSize) {
    std::string records = file.substr(oravex::kLogHeaderSize);
    RepairRecords(&records, (flags & 2) != 0, 1);
    file.replace(oravex::kLogHeaderSize, std::string::npos, records);
  }
  PutFile(ChannelLogPath(), file, true);

  const std::int32_t opened = OpenSide(side);
  if (opened != 1 && opened != 2) {
    OX_Close();
    return;
  }
  const oravex::ChannelState* region = OpenRegion();
  CheckRegionInvariants(*region);
  static oravex::ChannelState* const first = new oravex::ChannelState;
  *first = *region;

  // Every process closed: the next open rebuilds the region from the log,
  // which now also holds this side's registration.
  OX_Close();
  if (OpenSide(side) != 2) Fail("reopening a replayed log");
  region = OpenRegion();
  if (!SameDerivedState(*first, *region)) {
    Fail("a rebuilt region differs from the replayed one");
  }
  ReadTheStream(side, *region);
  OX_Close();
}

}  // namespace oravex_fuzz
