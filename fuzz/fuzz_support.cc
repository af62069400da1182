/*
 * Builds the logs that fuzz inputs start from, turns raw input bytes into typed values and
 * records, and checks the region that the channel calls leave behind. A channel input first resets
 * the process, puts a log into the memory platform at the path derived here, and only then opens a
 * side, because opening reads that log. Mutated records can be expanded from a short form and have
 * their numbers and checksums recomputed, so that they get past the first tests of a replay. Any
 * broken expectation ends in Fail, which aborts the process.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel_names.h"
#include "channel/side_context.h"
#include "common/text16.h"
#include "memory_platform.h"
#include "platform/platform.h"

namespace oravex_fuzz {

using oravex::ChannelState;
using oravex::LogRecord;
using oravex::RecordKind;

// These definitions have external linkage only because the header declares them extern; a const
// array at namespace scope is otherwise private to its source file.
const char16_t kBaseDir[] = u"/oravex-fuzz";
const char16_t kChannel[] = u"fuzz";
const char16_t kAccount[] = u"42";
const char16_t kRegistryBase[] = u"/oravex-fuzz-registry";

namespace {

std::basic_string<OX_CHAR> Ox(const std::u16string& text) {
  return std::basic_string<OX_CHAR>(text.begin(), text.end());
}

// Compares raw bytes, so padding inside a struct has to be zero as well.
bool AllZero(const void* bytes, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

std::u16string ChannelLogPath() {
  std::u16string path = kBaseDir;
  path += oravex::kPathSeparator;
  path += oravex::ChannelDirName(kChannel);
  path += oravex::kPathSeparator;
  path += oravex::kEventLogName;
  return path;
}

std::u16string ChannelRegionName() { return oravex::RegionName(kChannel); }

std::u16string IdentityOf(int side) {
  return side == 2 ? u"fuzz-2" : u"fuzz-1";
}

// The platform is installed before OX_Close, and the close comes before the files are dropped, so
// a side left open by the previous input does not outlive its files.
void StartChannelInput() {
  InstallMemoryPlatform();
  OX_Close();
  ResetMemoryFiles();
}

std::int32_t OpenSide(int side) {
  // The temporary strings live until the call returns, so their c_str() pointers are valid only
  // during OX_Init.
  return OX_Init(Ox(kChannel).c_str(), side, Ox(IdentityOf(side)).c_str(),
                 Ox(kBaseDir).c_str());
}

std::string TwoSidedLog() {
  // The acknowledgements of 2 and 3 follow three publications and so lie within the stream. The
  // last publication takes it to 4, which leaves both sides something to poll.
  return LogWriter()
      .Register(1, IdentityOf(1))
      .Register(2, IdentityOf(2))
      .PublishItem(1)
      .PublishItem(2)
      .PublishItem(1)
      .Ack(1, 2)
      .Ack(2, 3)
      .PublishItem(2)
      .bytes();
}

void OpenSideOnTwoSidedLog(int side) {
  PutFile(ChannelLogPath(), TwoSidedLog(), true);
  if (OpenSide(side) != 2) Fail("opening the valid log");
}

void RepairRecords(std::string* records, bool renumber,
                   std::int64_t first_record_no) {
  // The division rounds down, which is what leaves a torn tail untouched.
  const std::size_t whole = records->size() / oravex::kLogRecordSize;
  for (std::size_t i = 0; i < whole; ++i) {
    char* at = &(*records)[i * oravex::kLogRecordSize];
    LogRecord record;
    std::memcpy(&record, at, sizeof record);
    // The number is set before the checksum is computed, so that the checksum is taken over the
    // record as it will be stored. With first_record_no 9, two records become 9 and 10.
    if (renumber) {
      record.record_no = first_record_no + static_cast<std::int64_t>(i);
    }
    record.checksum = oravex::RecordChecksum(record);
    std::memcpy(at, &record, sizeof record);
  }
}

constexpr std::size_t kCompactFields = offsetof(LogRecord, identity);

std::string ExpandCompactRecords(const std::string& compact) {
  std::string records;
  std::size_t at = 0;
  while (at < compact.size()) {
    // Zero-initialised, so fields and identity units that the input does not supply stay zero.
    LogRecord record{};
    const std::size_t fields = std::min(kCompactFields, compact.size() - at);
    std::memcpy(&record, compact.data() + at, fields);
    at += fields;
    if (at < compact.size()) {
      std::size_t units = static_cast<std::uint8_t>(compact[at++]);
      // Limits the count to the whole units left: a count of 5 with 7 bytes left copies 3 units,
      // and the odd byte starts another record. The count byte allows at most 255 units, which fit
      // the identity field.
      units = std::min(units, (compact.size() - at) / 2);
      std::memcpy(record.identity, compact.data() + at, units * 2);
      at += units * 2;
    }
    records.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  return records;
}

std::string CompactRecords(const std::string& records) {
  std::string compact;
  for (std::size_t at = 0; at + sizeof(LogRecord) <= records.size();
       at += sizeof(LogRecord)) {
    LogRecord record;
    std::memcpy(&record, records.data() + at, sizeof record);
    // The count is stored in one byte, so a longer identity is cut at 255 units and does not
    // survive a round trip.
    const std::size_t units =
        std::min<std::size_t>(oravex::FieldLength(record.identity, 1024), 255);
    compact.append(reinterpret_cast<const char*>(&record), kCompactFields);
    compact += static_cast<char>(units);
    compact.append(reinterpret_cast<const char*>(record.identity), units * 2);
  }
  return compact;
}

std::string ReservationHeaderBytes() {
  const oravex::ReservationHeader header = oravex::MakeReservationHeader();
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

std::string ReservationRecordBytes(const std::u16string& key_text,
                                   std::int64_t key_number,
                                   std::int32_t magic) {
  oravex::Digest key_hash;
  oravex::ReservationRecord record;
  if (!oravex::HashText(key_text, &key_hash) ||
      !oravex::MakeReservationRecord(key_hash, key_number, magic, &record)) {
    Fail("cannot build a reservation record");
  }
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

void RepairReservationRecords(std::string* records) {
  constexpr std::size_t kDigested = 48;
  const std::size_t whole = records->size() / oravex::kReservationRecordSize;
  for (std::size_t i = 0; i < whole; ++i) {
    auto* at = reinterpret_cast<std::uint8_t*>(
        &(*records)[i * oravex::kReservationRecordSize]);
    // Hashes the first 48 bytes and writes the 32-byte digest right behind them, filling the
    // 80-byte record; source and destination do not overlap.
    if (oravex::platform::Sha256(at, kDigested, at + kDigested) !=
        oravex::PlatformStatus::kOk) {
      Fail("SHA-256 failed");
    }
  }
}

std::u16string ReservationLogPath() {
  oravex::Digest account_hash;
  oravex::ReservationPaths paths;
  if (!oravex::HashText(kAccount, &account_hash) ||
      !oravex::ResolveReservationPaths(kRegistryBase, account_hash, &paths)) {
    Fail("cannot name the reservation log");
  }
  return oravex::ExtendedLengthPath(paths.log_path);
}

std::uint8_t InputReader::Byte() {
  // At the end offset_ stays put, so it never passes size_ and remaining() cannot wrap around.
  return offset_ < size_ ? data_[offset_++] : 0;
}

std::uint32_t InputReader::U32() {
  std::uint32_t value = 0;
  // Little-endian: the bytes 1, 2, 0, 0 give 513. Missing bytes count as zero.
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{Byte()} << (8 * i);
  return value;
}

std::int64_t InputReader::I64() {
  // Assembled unsigned, so that shifting a byte into the sign bit is well defined.
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= std::uint64_t{Byte()} << (8 * i);
  return static_cast<std::int64_t>(value);
}

std::string InputReader::Bytes(std::size_t count) {
  if (count > remaining()) count = remaining();
  std::string bytes(reinterpret_cast<const char*>(data_ + offset_), count);
  offset_ += count;
  return bytes;
}

std::string InputReader::Rest() { return Bytes(remaining()); }

void CheckRegionInvariants(const ChannelState& state) {
  if (state.signature != oravex::kChannelSignature) Fail("region signature");
  if (state.layout_version != oravex::kRegionLayoutVersion) {
    Fail("region layout version");
  }
  if (state.last_record_no < 0 || state.last_record_no > oravex::kMaxLogRecords) {
    Fail("record count out of range");
  }
  // The record count has been range-checked above, so this product is computed from a bounded
  // number.
  if (state.log_end !=
      oravex::kLogHeaderSize + oravex::kLogRecordSize * state.last_record_no) {
    Fail("log_end does not match the record count");
  }
  for (int side = 1; side <= 2; ++side) {
    if (state.last_origin_seq[side] < 0) Fail("negative origin sequence");
    if (state.acked_seq[side] < 0 ||
        state.acked_seq[side] > state.last_pub_seq) {
      Fail("acknowledgement outside the stream");
    }
    const oravex::PublicationSlot& last = state.last_publication[side];
    if (last.origin_seq != state.last_origin_seq[side]) {
      Fail("last publication behind its origin sequence");
    }
    // A side that has never published must have an all-zero slot; otherwise the slot must carry
    // that side's own number.
    if (state.last_origin_seq[side] == 0 ? !AllZero(&last, sizeof last)
                                         : last.side != side) {
      Fail("last publication of the wrong side");
    }
    if (state.last_origin_seq[side] > 0 && !oravex::IsRegistered(state, side)) {
      Fail("publications of an unregistered side");
    }
    if (state.identity[side][oravex::kIdentityUnits - 1] != 0) {
      Fail("identity not terminated");
    }
  }
  // Each publication advances the stream and one side's origin sequence by one. In the two-sided
  // log, 2 + 2 gives 4.
  if (state.last_pub_seq !=
      state.last_origin_seq[1] + state.last_origin_seq[2]) {
    Fail("sequence is not the sum of the origin sequences");
  }
  if (state.last_pub_seq > state.last_record_no) {
    Fail("more publications than records");
  }
  if (state.acked_seq[0] != 0 || state.last_origin_seq[0] != 0 ||
      !AllZero(&state.last_publication[0], sizeof state.last_publication[0]) ||
      !AllZero(state.identity[0], sizeof state.identity[0])) {
    Fail("entry 0 of a side-indexed array written");
  }
  // The window is at most one lap of the ring, so no two sequences in it share a slot. With 16384
  // slots, a stream at 20000 is checked from 3617, and one at 4 from 1.
  std::int64_t first = state.last_pub_seq - oravex::kRingSlots + 1;
  if (first < 1) first = 1;
  for (std::int64_t p = first; p <= state.last_pub_seq; ++p) {
    if (state.ring[p % oravex::kRingSlots].pub_seq != p) {
      Fail("ring does not hold a recent publication");
    }
  }
}

bool SameDerivedState(const ChannelState& a, const ChannelState& b) {
  const auto* pa = reinterpret_cast<const std::uint8_t*>(&a);
  const auto* pb = reinterpret_cast<const std::uint8_t*>(&b);
  const std::size_t stamp = offsetof(ChannelState, region_stamp);
  const std::size_t after_stamp = stamp + sizeof a.region_stamp;
  const std::size_t fault = offsetof(ChannelState, fault);
  const std::size_t after_fault = fault + sizeof a.fault;
  // Compares the three spans around the two skipped fields. This needs region_stamp to lie before
  // fault in the layout, or the middle length would wrap around.
  return std::memcmp(pa, pb, stamp) == 0 &&
         std::memcmp(pa + after_stamp, pb + after_stamp, fault - after_stamp) ==
             0 &&
         std::memcmp(pa + after_fault, pb + after_fault,
                     sizeof a - after_fault) == 0;
}

ChannelState* OpenRegion() {
  // Points into the live region, not a copy: callers fetch it again after reopening and copy the
  // state they want to compare later.
  return reinterpret_cast<ChannelState*>(RegionBytes(ChannelRegionName()));
}

void Fail(const char* what) {
  std::fprintf(stderr, "oravex fuzz: %s\n", what);
  std::abort();
}

}  // namespace oravex_fuzz
