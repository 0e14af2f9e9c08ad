#pragma once
// An immutable sorted table: data blocks, a block index ("meta") and its offset. Blocks stay as
// bytes until read and are then kept in a shared cache. Layout in sstable.cpp.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/kv/block.h"
#include "zuvo/kv/bytes.h"

namespace zuvo::kv {

inline constexpr std::uint8_t kSsTableSchemaVersion = 0;
inline constexpr std::uint32_t kMaxBlockCount = 10'000'000;
// Decoded blocks kept for later reads, oldest dropped first. Small on purpose: a scan of a whole
// table (a snapshot load) must not leave the whole table decoded in memory.
inline constexpr std::size_t kBlockCacheCapacity = 256;

using SharedBytes = std::shared_ptr<const Bytes>;

// A stretch of bytes and the buffer that keeps it alive.
struct Segment {
  SharedBytes owner;
  ByteView bytes;
  // How much of `owner` the table counts as kept alive for it: 0 for all of it. A table read in
  // place from a section of a larger buffer counts its section only (the other sections belong
  // to other tables), and so do the tables that carry its blocks over.
  std::size_t accountable = 0;
};
// Bytes held as stretches of shared buffers; written one after the other they are one table.
using Segments = std::vector<Segment>;

class SsTableIter;

class SsTable : public std::enable_shared_from_this<SsTable> {
 public:
  // Parses the table index. With `check_checksum` every block's checksum is verified too;
  // blocks are otherwise decoded only when read.
  static Result<std::shared_ptr<const SsTable>, ZuvoError> import_all(SharedBytes bytes,
                                                                      bool check_checksum);
  static Result<std::shared_ptr<const SsTable>, ZuvoError> import_all(ByteView bytes,
                                                                      bool check_checksum);
  // The table in a stretch of a larger buffer (a section of a file), read in place: the table
  // keeps the whole buffer alive and copies nothing until export_all() is asked for.
  static Result<std::shared_ptr<const SsTable>, ZuvoError> import_all(Segment segment,
                                                                      bool check_checksum);

  // The bytes the table was imported from or built as, in one buffer. A table built over blocks
  // of older tables is joined into one buffer on the first call.
  const SharedBytes& export_all() const;
  // The table's bytes as they are held: one segment for an imported table, the header, the runs
  // of blocks carried over from older tables, the new blocks and the meta for a built one.
  const Segments& segments() const { return segments_; }
  // Bytes of the table.
  std::size_t size() const { return size_; }
  // Bytes of every distinct buffer the table keeps alive.
  std::size_t held_bytes() const { return held_; }

  // The stored value (possibly empty, a tombstone written by a table that keeps them).
  Result<std::optional<Bytes>, ZuvoError> get(ByteView key) const;
  Result<bool, ZuvoError> contains_key(ByteView key) const;

  std::size_t block_count() const { return metas_.size(); }
  const BlockMeta& block_meta(std::size_t i) const { return metas_[i]; }
  // Block i as stored: payload and checksum.
  ByteView stored_block(std::size_t i) const;
  // The buffer that holds stored_block(i), and how much of it the table counts (0: all).
  const SharedBytes& stored_block_owner(std::size_t i) const;
  std::size_t stored_block_accountable(std::size_t i) const;
  Result<std::shared_ptr<const Block>, ZuvoError> read_block(std::size_t i) const;
  // Forgets the decoded blocks (a scan over the whole table leaves the last ones cached).
  void drop_cached_blocks() const;

  std::optional<ByteView> first_key() const;
  std::optional<ByteView> last_key() const;

  // Entries with keys inside [start, end] (as the bounds say), from either end.
  SsTableIter iter(Bound start, Bound end) const;

  // First block whose greatest key is >= key (> key when `strict`); block_count() when none.
  std::size_t first_block_reaching(ByteView key, bool strict) const;
  // Number of blocks whose first key is <= key (< key when `strict`).
  std::size_t blocks_starting_before(ByteView key, bool strict) const;

 private:
  friend class SsTableBuilder;
  // Moves the index entries of a table it is about to drop into the table that replaces it.
  friend class MemKvStore;
  SsTable(SharedBytes bytes, std::vector<BlockMeta> metas, std::uint32_t meta_offset);
  SsTable(Segments segments, std::vector<BlockMeta> metas, std::uint32_t meta_offset);
  // Index into segments_ of the segment holding table offset `offset`.
  std::size_t segment_at(std::size_t offset) const;

  Segments segments_;
  std::vector<std::size_t> segment_starts_;  // table offset of each segment
  std::size_t size_ = 0;
  std::size_t held_ = 0;
  mutable std::once_flag joined_once_;
  mutable SharedBytes bytes_;  // the whole table in one buffer, once known
  std::vector<BlockMeta> metas_;
  std::uint32_t meta_offset_ = 0;

  // Decoded blocks by index; the oldest is dropped once the capacity is reached.
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::size_t, std::shared_ptr<const Block>> cache_;
  mutable std::deque<std::size_t> cache_order_;
};

// Double-ended iterator over a key range of one table. Holds the table alive.
class SsTableIter {
 public:
  SsTableIter(std::shared_ptr<const SsTable> table, Bound start, Bound end);

  Result<std::optional<KvEntry>, ZuvoError> next();
  Result<std::optional<KvEntry>, ZuvoError> next_back();

 private:
  struct Pos {
    std::size_t block = 0;
    std::size_t entry = 0;
    auto operator<=>(const Pos&) const = default;
  };

  Result<void, ZuvoError> init();
  // Decodes `block` into the slot unless it already holds it.
  Result<void, ZuvoError> load(std::size_t block, std::size_t* slot_index,
                               std::shared_ptr<const Block>* slot);

  std::shared_ptr<const SsTable> table_;
  Bound start_;
  Bound end_;
  bool ready_ = false;
  Pos front_;  // next entry to yield
  Pos back_;   // one past the last entry to yield
  std::size_t front_index_ = SIZE_MAX;
  std::shared_ptr<const Block> front_block_;
  std::size_t back_index_ = SIZE_MAX;
  std::shared_ptr<const Block> back_block_;
};

}  // namespace zuvo::kv
