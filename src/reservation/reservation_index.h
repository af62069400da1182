// ReservationIndex: the in-process view of one reservation log, and the
// ReservationCache that holds one index per log path.
//
// Sized for 1,000,000 entries: the entries sit in one dense array of packed
// 44-byte cells, and two open-addressing tables of 32-bit slots answer exact
// lookups and membership tests without a scan. The key table holds a cell
// number with a few bits of the key's hash beside it, so that a probe reads
// a cell only when those bits match; the magic table holds the magic numbers
// themselves. At most half of each table is used, so the tables add 8 to 16
// bytes per entry. A third, small set remembers the blocks of numbers that
// the free-number search found full (little more than one per 64 entries
// at most).
#ifndef ORAVEX_RESERVATION_RESERVATION_INDEX_H_
#define ORAVEX_RESERVATION_RESERVATION_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "reservation/reservation_format.h"

namespace oravex {

struct ReservationKey {
  Digest key_hash;
  std::int64_t key_number;
};

class ReservationIndex {
 public:
  // Byte offset up to which the log has been applied: 0 before the header
  // was tested, 16 + 80 * size() afterwards.
  std::int64_t applied_end = 0;
  // The file the entries were read from; a different file at the same path
  // invalidates them even when it is long enough.
  FileIdentity source;
  // What the entries were built from, read again before they are trusted:
  // a log deleted and made anew, or copied over in place, can keep the
  // file's identity and length, but hardly its header and the record at
  // applied_end - 80 as well. Set once applied_end passes them.
  ReservationHeader header{};
  ReservationRecord last_record{};
  // When the log last changed as this process's last call left it. At the
  // same length a later change is a rewrite in place, which neither the
  // header nor the last record need show.
  std::int64_t last_change = 0;
  // The account's mutex was found abandoned: its owner died during a call,
  // perhaps mid-append, so the entries are not to be trusted. Stays set
  // until the index is reset, also when the call that found it fails first.
  bool reset_owed = false;

  std::size_t size() const { return cells_.size(); }

  // The magic number bound to `key`, or 0 when there is none.
  std::int32_t Find(const ReservationKey& key) const;
  bool HasMagic(std::int32_t magic) const;

  // Adds a binding whose key and magic number are both new to the index
  // (the caller checks); `magic` is in 1..2147483646. May throw
  // std::bad_alloc.
  void Add(const ReservationKey& key, std::int32_t magic);

  enum class AddOutcome : std::int32_t { kAdded, kRepeatedKey, kRepeatedMagic };

  // Find, HasMagic and Add in one pass over the tables: the key is tested
  // first, then the magic number; only a binding new in both is added.
  [[nodiscard]] AddOutcome AddIfNew(const ReservationKey& key,
                                    std::int32_t magic);

  // Starts loading the table slots that AddIfNew(key, magic) will probe, so
  // that a replay overlaps the cache misses of records ahead of it.
  void Prefetch(const ReservationKey& key, std::int32_t magic) const;

  // Makes room for `count` entries in all, so that a replay of a log of
  // known size allocates once.
  void Reserve(std::size_t count);

  // Back to the state of a new index, memory released.
  void Clear();

  // Bytes held by this index, its own object included.
  std::size_t MemoryBytes() const;

  // Aligned blocks of magic numbers that a search found wholly in use: 64,
  // 4096 and 262144 numbers wide (levels 1 to 3). Numbers leave an index
  // only through Clear, so a block once full stays full, and later searches
  // step over it in one move instead of testing every number in it.
  static constexpr int kBlockLevels = 3;
  static constexpr std::int64_t BlockSpan(int level) {
    return std::int64_t{1} << (6 * level);
  }
  bool IsFullBlock(int level, std::int64_t magic) const;
  // Remembers the block, unless memory runs out; the search is exact
  // without it.
  void MarkFullBlock(int level, std::int64_t magic) noexcept;

 private:
  // Packed to 44 bytes: alignment 4, key_number kept as raw bytes.
  struct Cell {
    std::uint8_t key_hash[kSha256Size];
    std::uint8_t key_number[8];
    std::int32_t magic;
  };
  static_assert(sizeof(Cell) == 44, "index cell is 44 bytes");

  // A key slot: the cell number in the low kCellBits, a tag of the key's
  // hash above them. A log holds at most 1,000,000 cells, below 2^21.
  static constexpr unsigned kCellBits = 21;
  static constexpr std::uint32_t kCellMask = (1u << kCellBits) - 1;
  static constexpr std::uint32_t kEmptyKeySlot = 0xFFFFFFFFu;  // cell 2^21-1
  static constexpr std::uint32_t kEmptyMagicSlot = 0;  // never a magic number
  static_assert(kMaxReservationRecords < kCellMask, "cell numbers fit");

  static std::uint64_t KeyHash(const ReservationKey& key);
  static std::uint32_t KeyTag(std::uint64_t hash);
  static std::uint64_t MagicHash(std::int32_t magic);
  bool CellHasKey(const Cell& cell, const ReservationKey& key) const;
  // The slot holding `key`, or the empty slot where it would go.
  std::size_t FindKeySlot(const ReservationKey& key, std::uint64_t hash) const;
  std::size_t FindMagicSlot(std::int32_t magic) const;
  void Grow();
  void Place(const ReservationKey& key, std::uint64_t hash,
             std::size_t key_slot, std::int32_t magic, std::size_t magic_slot);
  void Rehash(std::size_t table_size);
  static constexpr std::uint32_t kEmptyBlockSlot = 0;  // level 0 is no level
  static std::uint32_t FullBlockEntry(int level, std::int64_t magic);
  void InsertFullBlock(std::uint32_t entry);

  std::vector<Cell> cells_;
  std::vector<std::uint32_t> by_key_;    // tagged cell numbers or empty
  std::vector<std::uint32_t> by_magic_;  // magic numbers or empty; same size
  // Open-addressing set of level << 30 | block number; 0 is empty, at most
  // half full.
  std::vector<std::uint32_t> full_blocks_;
  std::size_t full_block_count_ = 0;
};

// Empties the index so that the next call reads the whole log again.
void ResetReservationIndex(ReservationIndex* index);

// The first number from `preferred_magic` on (2147483646 wraps to 1) that
// the index does not hold. False when the search gives up after n + 2
// candidates, n the number of entries. Remembers the full blocks it walks
// through, so that a run of used numbers is walked once.
[[nodiscard]] bool FindFreeMagic(ReservationIndex* index,
                                 std::int32_t preferred_magic,
                                 std::int32_t* magic);

// Keyed by the resolved log path, exact code units. Entries are never
// removed while the library is loaded.
using ReservationCache = std::unordered_map<std::u16string, ReservationIndex>;

}  // namespace oravex

#endif  // ORAVEX_RESERVATION_RESERVATION_INDEX_H_
