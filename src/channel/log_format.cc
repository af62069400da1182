#include "channel/log_format.h"

#include <array>
#include <cstring>

namespace oravex {
namespace {

constexpr std::size_t kChecksummedWords = kChecksummedBytes / 8;

// kFnvPrime to the power 8 * n, for n = 0 .. kChecksummedWords.
constexpr std::array<std::uint64_t, kChecksummedWords + 1> PrimePowersOfWords() {
  std::array<std::uint64_t, kChecksummedWords + 1> powers{};
  std::uint64_t power = 1;
  for (std::size_t n = 0; n <= kChecksummedWords; ++n) {
    powers[n] = power;
    for (int k = 0; k < 8; ++k) power *= kFnvPrime;
  }
  return powers;
}

}  // namespace

std::uint64_t RecordChecksum(const LogRecord& record) {
  // A zero byte XORs nothing in, so a run of n zero bytes multiplies the hash
  // by the prime to the n. Most of a record is zero (all of a Publication's
  // identity field), so the append's checksum costs a few dozen multiplies
  // instead of a serial chain of 2144.
  static constexpr auto kPowers = PrimePowersOfWords();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  std::uint64_t hash = kFnvOffsetBasis;
  std::size_t zero_words = 0;
  for (std::size_t i = 0; i < kChecksummedBytes; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if (word == 0) {
      ++zero_words;
      continue;
    }
    hash *= kPowers[zero_words];
    zero_words = 0;
    for (std::size_t k = i; k < i + 8; ++k) {
      hash ^= bytes[k];
      hash *= kFnvPrime;
    }
  }
  return hash * kPowers[zero_words];
}

EventLogVerdict CheckLogHeader(const LogHeader& header) {
  if (header.signature != kChannelSignature) {
    return EventLogVerdict::kBadSignature;
  }
  if (header.format_version != kLogFormatVersion) {
    return EventLogVerdict::kBadFormatVersion;
  }
  if (header.header_size != kLogHeaderSize) {
    return EventLogVerdict::kBadHeaderSize;
  }
  if (header.log_stamp <= 0) return EventLogVerdict::kBadLogStamp;
  return EventLogVerdict::kValid;
}

bool LogSizeIsValid(std::int64_t size) {
  return MeasureLogSize(kEventLogShape, size).rule == LogSizeRule::kWhole;
}

}  // namespace oravex
