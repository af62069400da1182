#include "reservation/reservation_index.h"

#include <cstring>
#include <stdexcept>

namespace oravex {
namespace {

constexpr std::size_t kMinTableSize = 16;

// splitmix64's finaliser: every input bit reaches every output bit, so
// neighbouring magic numbers and crafted key hashes still spread out.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// Smallest power of two that keeps `count` entries at most half full.
std::size_t TableSizeFor(std::size_t count) {
  std::size_t size = kMinTableSize;
  while (size / 2 < count) size *= 2;
  return size;
}

}  // namespace

std::uint64_t ReservationIndex::KeyHash(const ReservationKey& key) {
  // key_hash is any 32 bytes from the file, not necessarily a real digest,
  // so all of it takes part.
  std::uint64_t h = static_cast<std::uint64_t>(key.key_number);
  for (std::size_t i = 0; i < kSha256Size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, key.key_hash.data() + i, sizeof(word));
    h = Mix(h ^ word);
  }
  return h;
}

// The top bits of the hash: the slot number comes from the low ones, so the
// tag still tells apart keys that landed in neighbouring slots.
std::uint32_t ReservationIndex::KeyTag(std::uint64_t hash) {
  return static_cast<std::uint32_t>(hash >> (64 - (32 - kCellBits)))
         << kCellBits;
}

std::uint64_t ReservationIndex::MagicHash(std::int32_t magic) {
  return Mix(static_cast<std::uint32_t>(magic));
}

bool ReservationIndex::CellHasKey(const Cell& cell,
                                  const ReservationKey& key) const {
  return std::memcmp(cell.key_hash, key.key_hash.data(), kSha256Size) == 0 &&
         std::memcmp(cell.key_number, &key.key_number, 8) == 0;
}

std::size_t ReservationIndex::FindKeySlot(const ReservationKey& key,
                                          std::uint64_t hash) const {
  const std::size_t mask = by_key_.size() - 1;
  const std::uint32_t tag = KeyTag(hash);
  for (std::size_t slot = static_cast<std::size_t>(hash) & mask;;
       slot = (slot + 1) & mask) {
    const std::uint32_t entry = by_key_[slot];
    if (entry == kEmptyKeySlot) return slot;
    if ((entry & ~kCellMask) == tag && CellHasKey(cells_[entry & kCellMask], key)) {
      return slot;
    }
  }
}

std::size_t ReservationIndex::FindMagicSlot(std::int32_t magic) const {
  const std::size_t mask = by_magic_.size() - 1;
  const auto value = static_cast<std::uint32_t>(magic);
  for (std::size_t slot = static_cast<std::size_t>(MagicHash(magic)) & mask;;
       slot = (slot + 1) & mask) {
    const std::uint32_t entry = by_magic_[slot];
    if (entry == kEmptyMagicSlot || entry == value) return slot;
  }
}

std::int32_t ReservationIndex::Find(const ReservationKey& key) const {
  if (by_key_.empty()) return 0;
  const std::uint32_t entry = by_key_[FindKeySlot(key, KeyHash(key))];
  return entry == kEmptyKeySlot ? 0 : cells_[entry & kCellMask].magic;
}

bool ReservationIndex::HasMagic(std::int32_t magic) const {
  if (by_magic_.empty()) return false;
  return by_magic_[FindMagicSlot(magic)] != kEmptyMagicSlot;
}

void ReservationIndex::Rehash(std::size_t table_size) {
  // Build the new tables aside so that a failed allocation leaves the index
  // as it was.
  std::vector<std::uint32_t> by_key(table_size, kEmptyKeySlot);
  std::vector<std::uint32_t> by_magic(table_size, kEmptyMagicSlot);
  by_key_.swap(by_key);
  by_magic_.swap(by_magic);
  const std::size_t mask = table_size - 1;
  for (std::uint32_t n = 0; n < cells_.size(); ++n) {
    const Cell& cell = cells_[n];
    ReservationKey key;
    std::memcpy(key.key_hash.data(), cell.key_hash, kSha256Size);
    std::memcpy(&key.key_number, cell.key_number, 8);
    const std::uint64_t hash = KeyHash(key);
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    while (by_key_[slot] != kEmptyKeySlot) slot = (slot + 1) & mask;
    by_key_[slot] = KeyTag(hash) | n;
    slot = static_cast<std::size_t>(MagicHash(cell.magic)) & mask;
    while (by_magic_[slot] != kEmptyMagicSlot) slot = (slot + 1) & mask;
    by_magic_[slot] = static_cast<std::uint32_t>(cell.magic);
  }
}

void ReservationIndex::Reserve(std::size_t count) {
  if (count > cells_.capacity()) cells_.reserve(count);
  const std::size_t table_size = TableSizeFor(count);
  if (table_size > by_key_.size()) Rehash(table_size);
}

// Room for one more cell, in the array and within the tables' load.
void ReservationIndex::Grow() {
  const std::size_t count = cells_.size() + 1;
  if (count > kCellMask) throw std::length_error("reservation index full");
  if (count > cells_.capacity()) {
    // Grow by half, but never past what one log can hold, so that a full
    // log costs no spare cells.
    std::size_t capacity = cells_.capacity() + cells_.capacity() / 2;
    if (capacity < count) capacity = count < 64 ? 64 : count;
    const std::size_t limit = static_cast<std::size_t>(kMaxReservationRecords);
    if (capacity > limit && count <= limit) capacity = limit;
    cells_.reserve(capacity);
  }
  if (TableSizeFor(count) > by_key_.size()) Rehash(TableSizeFor(count));
}

// Appends the cell and fills the two empty slots found for it.
void ReservationIndex::Place(const ReservationKey& key, std::uint64_t hash,
                             std::size_t key_slot, std::int32_t magic,
                             std::size_t magic_slot) {
  const auto n = static_cast<std::uint32_t>(cells_.size());
  Cell cell;
  std::memcpy(cell.key_hash, key.key_hash.data(), kSha256Size);
  std::memcpy(cell.key_number, &key.key_number, 8);
  cell.magic = magic;
  cells_.push_back(cell);
  by_key_[key_slot] = KeyTag(hash) | n;
  by_magic_[magic_slot] = static_cast<std::uint32_t>(magic);
}

void ReservationIndex::Add(const ReservationKey& key, std::int32_t magic) {
  Grow();
  const std::uint64_t hash = KeyHash(key);
  Place(key, hash, FindKeySlot(key, hash), magic, FindMagicSlot(magic));
}

ReservationIndex::AddOutcome ReservationIndex::AddIfNew(
    const ReservationKey& key, std::int32_t magic) {
  // Grown first: a rebuild would move the slots found below.
  Grow();
  const std::uint64_t hash = KeyHash(key);
  const std::size_t key_slot = FindKeySlot(key, hash);
  if (by_key_[key_slot] != kEmptyKeySlot) return AddOutcome::kRepeatedKey;
  const std::size_t magic_slot = FindMagicSlot(magic);
  if (by_magic_[magic_slot] != kEmptyMagicSlot) {
    return AddOutcome::kRepeatedMagic;
  }
  Place(key, hash, key_slot, magic, magic_slot);
  return AddOutcome::kAdded;
}

void ReservationIndex::Prefetch(const ReservationKey& key,
                                std::int32_t magic) const {
  if (by_key_.empty()) return;
  const std::size_t mask = by_key_.size() - 1;
  __builtin_prefetch(&by_key_[static_cast<std::size_t>(KeyHash(key)) & mask]);
  __builtin_prefetch(
      &by_magic_[static_cast<std::size_t>(MagicHash(magic)) & mask]);
}

void ReservationIndex::Clear() {
  applied_end = 0;
  source = FileIdentity{};
  header = ReservationHeader{};
  last_record = ReservationRecord{};
  last_change = 0;
  reset_owed = false;
  std::vector<Cell>().swap(cells_);
  std::vector<std::uint32_t>().swap(by_key_);
  std::vector<std::uint32_t>().swap(by_magic_);
  std::vector<std::uint32_t>().swap(full_blocks_);
  full_block_count_ = 0;
}

std::size_t ReservationIndex::MemoryBytes() const {
  return sizeof(*this) + cells_.capacity() * sizeof(Cell) +
         (by_key_.capacity() + by_magic_.capacity() + full_blocks_.capacity()) *
             sizeof(std::uint32_t);
}

void ResetReservationIndex(ReservationIndex* index) { index->Clear(); }

bool ReservationIndex::IsFullBlock(int level, std::int64_t magic) const {
  if (full_blocks_.empty()) return false;
  const std::uint32_t entry = FullBlockEntry(level, magic);
  const std::size_t mask = full_blocks_.size() - 1;
  for (std::size_t slot = static_cast<std::size_t>(Mix(entry)) & mask;;
       slot = (slot + 1) & mask) {
    if (full_blocks_[slot] == entry) return true;
    if (full_blocks_[slot] == kEmptyBlockSlot) return false;
  }
}

void ReservationIndex::MarkFullBlock(int level, std::int64_t magic) noexcept {
  if (IsFullBlock(level, magic)) return;
  if (TableSizeFor(full_block_count_ + 1) > full_blocks_.size()) {
    std::vector<std::uint32_t> grown;
    try {
      grown.assign(TableSizeFor(full_block_count_ + 1), kEmptyBlockSlot);
    } catch (const std::bad_alloc&) {
      return;
    }
    grown.swap(full_blocks_);
    full_block_count_ = 0;
    for (std::uint32_t entry : grown) {
      if (entry != kEmptyBlockSlot) InsertFullBlock(entry);
    }
  }
  InsertFullBlock(FullBlockEntry(level, magic));
}

std::uint32_t ReservationIndex::FullBlockEntry(int level, std::int64_t magic) {
  return static_cast<std::uint32_t>(level) << 30 |
         static_cast<std::uint32_t>(magic >> (6 * level));
}

void ReservationIndex::InsertFullBlock(std::uint32_t entry) {
  const std::size_t mask = full_blocks_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(Mix(entry)) & mask;
  while (full_blocks_[slot] != kEmptyBlockSlot) slot = (slot + 1) & mask;
  full_blocks_[slot] = entry;
  ++full_block_count_;
}

bool FindFreeMagic(ReservationIndex* index, std::int32_t preferred_magic,
                   std::int32_t* magic) {
  const auto n = static_cast<std::int64_t>(index->size());
  std::int64_t candidate = preferred_magic;
  // How many numbers, from preferred_magic on, were found in use.
  std::int64_t in_use = 0;
  for (;;) {
    // The candidate's run of known used numbers ends with the widest full
    // block that holds it, or with the candidate itself. A block is marked
    // only after all of its smaller blocks, so the widest is found bottom up
    // and a candidate in no full block costs one probe.
    std::int64_t last = -1;
    for (int level = 1; level <= ReservationIndex::kBlockLevels &&
                        index->IsFullBlock(level, candidate);
         ++level) {
      last = candidate | (ReservationIndex::BlockSpan(level) - 1);
    }
    if (last < 0) {
      if (!index->HasMagic(candidate)) {
        *magic = static_cast<std::int32_t>(candidate);
        return true;
      }
      last = candidate;
    }
    in_use += last - candidate + 1;
    // A block that ends at `last` and lies within the numbers walked is
    // full. Block 0 holds 0 and the top block 2147483647, neither a magic
    // number, so neither is ever marked and no jump passes the wrap.
    for (int level = 1; level <= ReservationIndex::kBlockLevels; ++level) {
      const std::int64_t span = ReservationIndex::BlockSpan(level);
      if ((last + 1) % span == 0 && last + 1 > span && in_use >= span) {
        index->MarkFullBlock(level, last);
      }
    }
    // Of any n + 1 distinct candidates at most n are in use, so this only
    // bounds the loop for an index that breaks its own invariant.
    if (in_use > n + 1) return false;
    candidate = last >= kMaxMagic ? kMinMagic : last + 1;
  }
}

}  // namespace oravex
