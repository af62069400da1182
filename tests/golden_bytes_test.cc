// The bytes that other programs and later versions read, written out here
// by hand rather than taken from the library's constants: a typo in a
// constant that the code and the other tests share still fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "support/channel_fixture.h"

namespace oravex_test {
namespace {

using Bytes = std::string;

Bytes Literal(std::initializer_list<unsigned char> bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

std::int64_t LittleEndian64(const Bytes& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  }
  return static_cast<std::int64_t>(value);
}

// The system time as a log stamp counts it: 100-ns units since 1601.
std::int64_t StampNow() {
  constexpr std::int64_t k1601To1970 = 116444736000000000;
  const auto since_1970 = std::chrono::duration_cast<
      std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
      std::chrono::system_clock::now().time_since_epoch());
  return k1601To1970 + since_1970.count();
}

class GoldenBytesTest : public ChannelTest {};

TEST_F(GoldenBytesTest, NewLogHoldsItsHeaderThenTheRegistration) {
  // A clock tick either side of the open: the stamp is taken inside it.
  constexpr std::int64_t kSlack = 20000000;  // 2 s
  const std::int64_t before = StampNow() - kSlack;
  ASSERT_EQ(Open(1, u"desk-1"), 1);
  const std::int64_t after = StampNow() + kSlack;
  const Bytes log = LogBytes();
  ASSERT_EQ(log.size(), 24u + 2152u);

  // Header: signature "4LAW4NYV", the stamp, format version 8, size 24.
  EXPECT_EQ(log.substr(0, 8),
            Literal({0x34, 0x4C, 0x41, 0x57, 0x34, 0x4E, 0x59, 0x56}));
  const std::int64_t stamp = LittleEndian64(log, 8);
  EXPECT_GT(stamp, 0);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(log.substr(16, 8),
            Literal({0x08, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00}));

  // Record 1: a Registration of side 1 with the identity "desk-1". It holds
  // no stamp, so every byte is known, the checksum too (FNV-1a 64 of bytes
  // 0..2143, computed by another tool).
  Bytes record(2152, '\0');
  record[0] = 0x01;   // record_no 1
  record[80] = 0x03;  // kind: Registration
  record[84] = 0x01;  // side 1
  const Bytes identity =
      Literal({'d', 0, 'e', 0, 's', 0, 'k', 0, '-', 0, '1', 0});
  record.replace(96, identity.size(), identity);
  record.replace(2144, 8,
                 Literal({0x7b, 0x76, 0xdc, 0x23, 0x10, 0x95, 0x2d, 0x93}));
  const Bytes written = log.substr(24);
  for (std::size_t i = 0; i < record.size(); ++i) {
    ASSERT_EQ(written[i], record[i]) << "record byte " << i;
  }
}

TEST_F(GoldenBytesTest, SetUpRegionHoldsItsSignatureAndLayoutVersion) {
  ASSERT_EQ(Open(1, u"desk-1"), 1);
  const auto* region = reinterpret_cast<const char*>(Region());
  ASSERT_NE(region, nullptr);
  const auto at = [region](std::size_t offset, std::size_t size) {
    return Bytes(region + offset, size);
  };
  EXPECT_EQ(at(0, 8),
            Literal({0x34, 0x4C, 0x41, 0x57, 0x34, 0x4E, 0x59, 0x56}));
  EXPECT_EQ(at(1317204, 4), Literal({0x08, 0x00, 0x00, 0x00}));
  EXPECT_EQ(at(1317200, 4), Literal({0x00, 0x00, 0x00, 0x00}));  // no fault

  // The log it was built from, and how far it has applied it: one record,
  // ending at 24 + 2152 = 2176.
  EXPECT_EQ(at(8, 8), LogBytes().substr(8, 8));
  EXPECT_EQ(at(32, 8), Literal({0x01, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(at(40, 8), Literal({0x80, 0x08, 0, 0, 0, 0, 0, 0}));
  // Side 1's identity at 1,311,056 + 2048.
  EXPECT_EQ(at(1313104, 14), Literal({'d', 0, 'e', 0, 's', 0, 'k', 0, '-', 0,
                                      '1', 0, 0, 0}));
  EXPECT_EQ(at(1315152, 2), Literal({0, 0}));  // side 2 not registered
}

}  // namespace
}  // namespace oravex_test
