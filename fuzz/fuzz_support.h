// Pieces shared by the fuzz targets and the seed generator: where the
// targets' channel and registry live in the memory platform, builders of
// valid logs, the decoding of an input, and the region's invariants.
#ifndef ORAVEX_FUZZ_FUZZ_SUPPORT_H_
#define ORAVEX_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/log_format.h"
#include "oravex.h"
#include "reservation/reservation_format.h"
#include "support/log_writer.h"

namespace oravex_fuzz {

// The one channel every channel target opens, side 1 as "fuzz-1" and side 2
// as "fuzz-2".
extern const char16_t kBaseDir[];
extern const char16_t kChannel[];
std::u16string ChannelLogPath();
std::u16string ChannelRegionName();
std::u16string IdentityOf(int side);

// Installs the memory platform, closes any open side and forgets every
// file: the start of every channel input.
void StartChannelInput();

class InputReader;

// The body of a channel target, which each of them defines: the entry
// point in channel_input.cc runs StartChannelInput, then this on the input.
void FuzzChannelInput(InputReader& input);

// OX_Init of `side` with its identity.
std::int32_t OpenSide(int side);

// Event logs built in memory, numbered and checksummed.
using oravex_test::LogWriter;

// Both sides registered, four publications, both sides acknowledging.
std::string TwoSidedLog();

// Makes TwoSidedLog() the channel's log and opens `side` on it, which must
// find the channel already registered (2): the start of an input that
// changes a working channel.
void OpenSideOnTwoSidedLog(int side);

// Rewrites the whole records of `records` (which start at byte 0) so that
// they pass the checksum, and with `renumber` also the numbering, starting
// at first_record_no. A torn tail stays as it is.
void RepairRecords(std::string* records, bool renumber,
                   std::int64_t first_record_no);

// Records from a compact form that lets the fuzzer spend its mutations on
// the fields rather than on the 2 KiB identity field: per record, its first
// 96 bytes, a unit count n and n UTF-16 units of identity; the rest of the
// record is zero. A torn tail gives a zero-padded last record.
std::string ExpandCompactRecords(const std::string& compact);
// The compact form of whole records (identities up to 255 units).
std::string CompactRecords(const std::string& records);

// Reservation logs: the header, then 80-byte records with their digests.
std::string ReservationHeaderBytes();
std::string ReservationRecordBytes(const std::u16string& key_text,
                                   std::int64_t key_number, std::int32_t magic);
// Recomputes the digest of every whole record of `records`.
void RepairReservationRecords(std::string* records);

// The registry's account and base directory in the memory platform, and
// the path of that account's log there.
extern const char16_t kAccount[];
extern const char16_t kRegistryBase[];
std::u16string ReservationLogPath();

// Reads an input front to back; past its end every value is zero.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}
  std::uint8_t Byte();
  std::uint32_t U32();
  std::int64_t I64();
  // Up to `count` bytes, fewer at the end of the input.
  std::string Bytes(std::size_t count);
  std::string Rest();
  std::size_t remaining() const { return size_ - offset_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// Stops the process when an initialised region that a call has just left
// breaks one of the invariants that the apply step keeps: the counters
// against the record count, the acknowledgements within the stream, the
// ring holding the latest publications, the last publications matching
// their origin sequences, identities terminated.
void CheckRegionInvariants(const oravex::ChannelState& state);

// Whether two regions hold the same state derived from the log: every byte
// except region_stamp and fault.
bool SameDerivedState(const oravex::ChannelState& a,
                      const oravex::ChannelState& b);

// The open side's region, or null.
oravex::ChannelState* OpenRegion();

// Ends the process with a message naming the broken expectation; the fuzzer
// reports it as a crash with the input that caused it.
[[noreturn]] void Fail(const char* what);

}  // namespace oravex_fuzz

#endif  // ORAVEX_FUZZ_FUZZ_SUPPORT_H_
