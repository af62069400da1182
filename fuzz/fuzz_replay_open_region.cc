// Arbitrary events.wal bytes met by a region that is already initialised:
// side 1 opens a valid two-sided log, then the fuzzed bytes are appended to
// the file or replace it, and a few channel calls run.
//
// Input: a flags byte, four operation bytes, then the bytes. Flags bits 0-1:
// 0 appends the bytes, 1 appends them as records repaired to continue the
// log's numbering and checksums, 2 replaces the contents of the file, 3
// replaces the file by another one. Bit 2 repairs the records of a
// replacement. Bit 3 gives appended records, or the records after a
// replacement's 24 header bytes, in compact form (fuzz_support.h).
//
// Beyond memory safety: after any call that succeeds the region keeps its
// invariants and has applied the whole file.
#include <cstdint>

#include "fuzz_support.h"
#include "memory_platform.h"

namespace oravex_fuzz {
namespace {

std::int64_t RunOperation(std::uint8_t op) {
  const oravex::ChannelState* state = OpenRegion();
  std::int64_t pub_seq;
  std::int32_t from;
  std::int64_t subject;
  std::int32_t direction;
  double v[6];
  const std::int64_t acked = state != nullptr ? state->acked_seq[1] : 0;
  const std::int64_t last = state != nullptr ? state->last_pub_seq : 0;
  const std::int64_t origin = state != nullptr ? state->last_origin_seq[1] : 0;
  switch (op % 8) {
    case 0: {
      std::int64_t log_stamp, region_stamp, last_pub_seq;
      std::int32_t peer_ready;
      return OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready);
    }
    case 1:
      return OX_Poll(1, acked, &pub_seq, &from, &subject, &direction, &v[0],
                     &v[1], &v[2], &v[3], &v[4], &v[5]);
    case 2:
      return OX_Publish(1, origin + 1, 11, 1, 1, 2, 3, 4, 5, 6);
    case 3:
      return OX_Ack(1, last);
    case 4:
      return OX_PublicationKnown(1, origin, 7, 1, 1.5, 2.5, 0, 4, 5, 6);
    case 5:
      return OX_Ready();
    case 6:
      OX_Close();
      return OpenSide(1);
    default:
      return OX_Publish(1, origin, 7, 1, 1.5, 2.5, 0, 4, 5, 6);  // a repeat
  }
}

}  // namespace

void FuzzChannelInput(InputReader& input) {
  OpenSideOnTwoSidedLog(1);

  const std::uint8_t flags = input.Byte();
  std::uint8_t ops[4];
  for (std::uint8_t& op : ops) op = input.Byte();
  std::string bytes = input.Rest();
  if ((flags & 8) != 0) {
    if ((flags & 3) < 2) {
      bytes = ExpandCompactRecords(bytes);
    } else if (bytes.size() > oravex::kLogHeaderSize) {
      bytes.replace(oravex::kLogHeaderSize, std::string::npos,
                    ExpandCompactRecords(bytes.substr(oravex::kLogHeaderSize)));
    }
  }
  std::string file;
  GetFile(ChannelLogPath(), &file);
  switch (flags & 3) {
    case 0:
      PutFile(ChannelLogPath(), file + bytes, false);
      break;
    case 1: {
      const std::int64_t next =
          (static_cast<std::int64_t>(file.size()) - oravex::kLogHeaderSize) /
              oravex::kLogRecordSize +
          1;
      RepairRecords(&bytes, true, next);
      PutFile(ChannelLogPath(), file + bytes, false);
      break;
    }
    default:
      if ((flags & 4) != 0 && bytes.size() > oravex::kLogHeaderSize) {
        std::string records = bytes.substr(oravex::kLogHeaderSize);
        RepairRecords(&records, true, 1);
        bytes.replace(oravex::kLogHeaderSize, std::string::npos, records);
      }
      PutFile(ChannelLogPath(), bytes, (flags & 3) == 3);
      break;
  }

  for (std::uint8_t op : ops) {
    const std::int64_t result = RunOperation(op);
    const oravex::ChannelState* state = OpenRegion();
    if (result < 0 || state == nullptr) continue;
    // OX_PublicationKnown answers a mismatch with -3 without recording it,
    // so only results of 0 or more are taken as a healthy transaction.
    CheckRegionInvariants(*state);
    // A delivering poll may be served from the region without reading the
    // log, so records put into the file, or a file put in its place, behind
    // the library's back are met by the next call that takes the lock.
    if (op % 8 == 1 && result == 1) continue;
    std::string now;
    if (!GetFile(ChannelLogPath(), &now) ||
        static_cast<std::int64_t>(now.size()) != state->log_end) {
      Fail("a successful call left records of the file unapplied");
    }
  }
  OX_Close();
}

}  // namespace oravex_fuzz
