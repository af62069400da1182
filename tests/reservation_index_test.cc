// The in-process index: exact lookups, membership, reset, the free-number
// search and the memory held at a full log.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <cstring>
#include <random>
#include <set>

#include "reservation/reservation_format.h"
#include "reservation/reservation_index.h"

namespace oravex {
namespace {

// Keys that share a hash but differ in number, and keys whose hashes
// differ in a single byte, are all distinct.
ReservationKey KeyOf(std::uint32_t n, std::int64_t number = 1) {
  ReservationKey key{};
  std::memcpy(key.key_hash.data() + 28, &n, sizeof(n));
  key.key_number = number;
  return key;
}

TEST(ReservationIndexLookup, FindsExactlyTheAddedBindings) {
  ReservationIndex index;
  index.Add(KeyOf(1), 100);
  index.Add(KeyOf(1, 2), 101);
  index.Add(KeyOf(2), 2147483646);
  index.Add(KeyOf(1, -7), 1);  // the index does not judge key numbers

  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.Find(KeyOf(1)), 100);
  EXPECT_EQ(index.Find(KeyOf(1, 2)), 101);
  EXPECT_EQ(index.Find(KeyOf(2)), 2147483646);
  EXPECT_EQ(index.Find(KeyOf(1, -7)), 1);
  EXPECT_EQ(index.Find(KeyOf(1, 3)), 0);
  EXPECT_EQ(index.Find(KeyOf(3)), 0);
  ReservationKey other_byte = KeyOf(1);
  other_byte.key_hash[0] = 1;
  EXPECT_EQ(index.Find(other_byte), 0);

  for (std::int32_t magic : {100, 101, 1, 2147483646}) {
    EXPECT_TRUE(index.HasMagic(magic)) << magic;
  }
  for (std::int32_t magic : {0, 2, 99, 102, 2147483645}) {
    EXPECT_FALSE(index.HasMagic(magic)) << magic;
  }
}

TEST(ReservationIndexLookup, StaysExactAcrossGrowth) {
  // Many insertions force several table rebuilds; every binding must
  // survive them and no absent one may appear.
  ReservationIndex index;
  constexpr std::uint32_t kCount = 200000;
  for (std::uint32_t n = 0; n < kCount; ++n) {
    index.Add(KeyOf(n, n % 3 + 1), static_cast<std::int32_t>(n * 7 + 3));
  }
  ASSERT_EQ(index.size(), kCount);
  for (std::uint32_t n = 0; n < kCount; ++n) {
    ASSERT_EQ(index.Find(KeyOf(n, n % 3 + 1)),
              static_cast<std::int32_t>(n * 7 + 3));
    ASSERT_EQ(index.Find(KeyOf(n, n % 3 + 2)), 0);
    ASSERT_TRUE(index.HasMagic(static_cast<std::int32_t>(n * 7 + 3)));
    ASSERT_FALSE(index.HasMagic(static_cast<std::int32_t>(n * 7 + 4)));
  }
}

TEST(ReservationIndexReset, EmptiesEverything) {
  ReservationIndex index;
  index.applied_end = 16 + 80 * 2;
  index.source = FileIdentity{3, 4};
  index.header.format_version = 1;
  index.last_record.magic_number = 101;
  index.Add(KeyOf(1), 100);
  index.Add(KeyOf(2), 101);
  ResetReservationIndex(&index);
  EXPECT_EQ(index.applied_end, 0);
  EXPECT_EQ(index.source, FileIdentity{});
  EXPECT_EQ(index.header.format_version, 0u);
  EXPECT_EQ(index.last_record.magic_number, 0);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.Find(KeyOf(1)), 0);
  EXPECT_FALSE(index.HasMagic(100));
  index.Add(KeyOf(1), 101);  // usable again
  EXPECT_EQ(index.Find(KeyOf(1)), 101);
}

struct FreeMagicCase {
  const char* name;
  std::set<std::int32_t> used;
  std::int32_t preferred;
  std::int32_t expected;
};
void PrintTo(const FreeMagicCase& c, std::ostream* os) { *os << c.name; }

class FindFreeMagicTest : public ::testing::TestWithParam<FreeMagicCase> {};

TEST_P(FindFreeMagicTest, FirstFreeFromPreferred) {
  ReservationIndex index;
  std::uint32_t n = 0;
  for (std::int32_t magic : GetParam().used) index.Add(KeyOf(n++), magic);
  std::int32_t magic = -1;
  ASSERT_TRUE(FindFreeMagic(&index, GetParam().preferred, &magic));
  EXPECT_EQ(magic, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindFreeMagicTest,
    ::testing::Values(
        FreeMagicCase{"EmptyIndex", {}, 100, 100},
        FreeMagicCase{"PreferredFree", {99, 101}, 100, 100},
        FreeMagicCase{"NextAfterPreferred", {100}, 100, 101},
        FreeMagicCase{"SkipsARun", {100, 101, 102, 104}, 100, 103},
        FreeMagicCase{"LargestIsFree", {1}, 2147483646, 2147483646},
        FreeMagicCase{"WrapsToOne", {2147483646}, 2147483646, 1},
        FreeMagicCase{"WrapsPastARun", {2147483645, 2147483646, 1, 2},
                      2147483645, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The number-by-number walk, over the reference set.
std::int32_t WalkToFree(const std::set<std::int32_t>& used,
                        std::int32_t preferred) {
  std::int32_t candidate = preferred;
  while (used.count(candidate) != 0) {
    candidate = candidate == kMaxMagic ? kMinMagic : candidate + 1;
  }
  return candidate;
}

// The search steps over the blocks that earlier searches found full; every
// answer must still be the walk's, as numbers are added around and inside
// those blocks, across the wrap, and from preferences inside a run.
TEST(FindFreeMagicBlocks, AgreesWithTheWalkWhileRunsGrow) {
  struct Run {
    std::int32_t first;
    std::int32_t count;
  };
  const Run runs[] = {
      {100, 300000},                 // crosses blocks of every level
      {kMaxMagic - 70000, 70001},    // up to the largest number
      {1, 5000},                     // from the smallest, behind the wrap
      {262144 * 3 - 5, 10},          // straddles a top-level boundary
      {5000000, 20000},
  };
  ReservationIndex index;
  std::set<std::int32_t> used;
  std::uint32_t key = 0;
  std::mt19937 random(7);
  auto add = [&](std::int32_t magic) {
    index.Add(KeyOf(key++), magic);
    used.insert(magic);
  };
  auto check = [&](std::int32_t preferred) {
    std::int32_t magic = -1;
    ASSERT_TRUE(FindFreeMagic(&index, preferred, &magic)) << preferred;
    ASSERT_EQ(magic, WalkToFree(used, preferred)) << preferred;
  };
  for (const Run& run : runs) {
    // Leave one hole per run, filled later, so that blocks holding it are
    // not full until then.
    const std::int32_t hole = run.first + run.count / 2;
    for (std::int32_t i = 0; i < run.count; ++i) {
      if (run.first + i != hole) add(run.first + i);
    }
    for (int probe = 0; probe < 20; ++probe) {
      check(run.first + static_cast<std::int32_t>(random() % run.count));
    }
    check(run.first);
    add(hole);
    check(run.first);
    check(hole);
    check(run.first + run.count - 1);
  }
  check(kMaxMagic - 70000);  // across the wrap and the run behind it
  // Reserving one after another from one preference, as a host would.
  for (int n = 0; n < 300; ++n) {
    std::int32_t magic = -1;
    ASSERT_TRUE(FindFreeMagic(&index, 5000000, &magic));
    ASSERT_EQ(magic, WalkToFree(used, 5000000));
    add(magic);
  }
  // A reset forgets the blocks with the numbers.
  ResetReservationIndex(&index);
  used.clear();
  check(100);
}

// A full log's index, measured as it is built by a replay (reserved from
// the record count) and by one-at-a-time growth.
class FullIndexMemoryTest : public ::testing::TestWithParam<bool> {};

TEST_P(FullIndexMemoryTest, AtMost72BytesPerReservation) {
  const bool reserved_up_front = GetParam();
  const std::size_t count = static_cast<std::size_t>(kMaxReservationRecords);
  ReservationIndex index;
  if (reserved_up_front) index.Reserve(count);
  for (std::uint32_t n = 0; n < count; ++n) {
    index.Add(KeyOf(n, 1 + n % 5), static_cast<std::int32_t>(n + 1));
  }
  const double per_entry =
      static_cast<double>(index.MemoryBytes()) / static_cast<double>(count);
  RecordProperty("bytes_per_reservation", std::to_string(per_entry));
  EXPECT_LE(per_entry, 72.0);
  // The memory reported covers at least the packed cells themselves.
  EXPECT_GE(per_entry, 44.0);
  EXPECT_EQ(index.Find(KeyOf(count - 1, 1 + (count - 1) % 5)),
            static_cast<std::int32_t>(count));
}

INSTANTIATE_TEST_SUITE_P(Builds, FullIndexMemoryTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Reserved"
                                                          : "Grown");
                         });

}  // namespace
}  // namespace oravex
