#pragma once
// An ordered byte map: imported sorted tables as its base, a memory table of later changes on
// top, exported back as one sorted table.
//
// Not synchronised: the owner holds a lock around every call (see KvWrapper). An iterator from
// scan() borrows the store and must not outlive it or cross a call that changes it.

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/kv/bytes.h"
#include "zuvo/kv/sstable.h"
#include "zuvo/kv/sstable_builder.h"

namespace zuvo::kv {

// Keys are 1 to 65535 bytes: the table stores key lengths in 16 bits.
inline constexpr std::size_t kMaxKeyLen = 0xFFFF;

// Empty value = tombstone.
using MemTable = std::map<Bytes, Bytes, BytesLess>;

// Double-ended iterator over the merged view of a store, skipping tombstones. For a key in
// several sources the memory table wins, then the newest imported table.
class MergeIterator {
 public:
  MergeIterator(const MemTable* mem,
                std::vector<std::shared_ptr<const SsTable>> tables_newest_first, Bound start,
                Bound end);

  Result<std::optional<KvEntry>, ZuvoError> next();
  Result<std::optional<KvEntry>, ZuvoError> next_back();

 private:
  struct Side {
    bool ready = false;
    MemTable::const_iterator lo;
    MemTable::const_iterator hi;
    std::vector<SsTableIter> tables;
    std::vector<std::optional<KvEntry>> peeks;  // [0] memory table, then tables by priority
  };

  Result<void, ZuvoError> prepare(Side& side, bool forward);
  Result<void, ZuvoError> pull(Side& side, std::size_t source, bool forward);
  Result<std::optional<KvEntry>, ZuvoError> step(Side& side, bool forward);

  const MemTable* mem_;
  std::vector<std::shared_ptr<const SsTable>> tables_;
  Bound start_;
  Bound end_;
  bool done_ = false;
  std::optional<ZuvoError> error_;
  std::optional<Bytes> last_front_;
  std::optional<Bytes> last_back_;
  Side front_;
  Side back_;
};

class MemKvStore {
 public:
  explicit MemKvStore(SsTableOptions options = {}) : options_(options) {}

  // The value, or nothing when the key is absent or holds a tombstone. Fails only when an
  // imported block cannot be decoded.
  Result<std::optional<Bytes>, ZuvoError> get(ByteView key) const;
  // Fails with ArgErr for an empty key or one longer than kMaxKeyLen.
  Result<void, ZuvoError> set(ByteView key, ByteView value);
  void remove(ByteView key);
  Result<bool, ZuvoError> contains_key(ByteView key) const;
  // Sets `new_value` only when the current value (nothing when absent) equals `expected`.
  Result<bool, ZuvoError> compare_and_swap(ByteView key, std::optional<ByteView> expected,
                                           ByteView new_value);

  // Number of live entries (reads every imported block).
  Result<std::size_t, ZuvoError> len() const;
  Result<bool, ZuvoError> is_empty() const;
  // Estimate of the bytes held: memory table keys and values plus imported table bytes.
  std::size_t size() const;

  // Bytes of every buffer the store's tables keep alive: their own bytes and, for a table built
  // over blocks of older ones, the buffers those blocks lie in.
  std::size_t held_bytes() const;

  MergeIterator scan(Bound start, Bound end) const;

  // Zero bytes for an empty store; the imported bytes themselves when nothing changed. Otherwise
  // the new table becomes the store's only content.
  Result<Bytes, ZuvoError> export_all();
  Result<SharedBytes, ZuvoError> export_shared();
  // The same table as the segments it is held in (see SsTable::segments): blocks carried over
  // from the previous export are shared, not copied. No segment for an empty store.
  Result<Segments, ZuvoError> export_segments();
  // Zero bytes import nothing. Block checksums are not checked (the snapshot envelope already
  // covers every byte); the index checksum is. A failed import leaves the store unchanged.
  Result<void, ZuvoError> import_all(ByteView bytes);
  Result<void, ZuvoError> import_all(SharedBytes bytes);
  // A table in a stretch of a shared buffer, read in place (copied when `owner` is null).
  Result<void, ZuvoError> import_all(Segment table);
  // Forgets every decoded block of the imported tables; they are decoded again when read.
  void drop_cached_blocks() const;

  MemKvStore clone_store() const { return *this; }

 private:
  // Writes the memory table merged with the only imported table, which the caller replaces by
  // the result.
  Result<void, ZuvoError> export_single_table(SsTableBuilder& builder);
  // The store's content as its only table; null when empty.
  Result<std::shared_ptr<const SsTable>, ZuvoError> export_table();

  SsTableOptions options_;
  MemTable mem_;
  std::vector<std::shared_ptr<const SsTable>> tables_;  // oldest first
};

}  // namespace zuvo::kv
