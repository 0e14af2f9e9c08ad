/*
 * Keeps recent writes in a sorted in-memory map above a stack of immutable tables, oldest first.
 * Reads ask the map, then the tables from newest to oldest, and the first hit decides; an empty
 * value is a deletion marker that hides older values. MergeIterator presents the same layers as
 * one ordered stream without duplicates, readable from both ends. An export folds map and tables
 * into one table that replaces them, while an import pushes another table on top of the stack. No
 * lock is taken here; KvWrapper adds one.
 */
#include "zuvo/kv/mem_kv_store.h"

#include <algorithm>

#include "kv_errors.h"

namespace zuvo::kv {

namespace {

// The table format stores key lengths as u16 and its import rejects an empty first key, so both
// limits must hold before a key enters the map.
bool valid_key(ByteView key) { return !key.empty() && key.size() <= kMaxKeyLen; }

// Whether no key can satisfy both bounds.
bool range_is_empty(const Bound& start, const Bound& end) {
  if (start.kind == Bound::Kind::kUnbounded || end.kind == Bound::Kind::kUnbounded) return false;
  const int c = compare_bytes(start.key, end.key);
  if (c > 0) return true;
  // Equal keys leave one candidate, which survives only if both bounds include it: [k, k] holds k,
  // while [k, k) holds nothing.
  return c == 0 && (start.kind == Bound::Kind::kExcluded || end.kind == Bound::Kind::kExcluded);
}

}  // namespace

// ---- MergeIterator -------------------------------------------------------------------------

MergeIterator::MergeIterator(const MemTable* mem,
                             std::vector<std::shared_ptr<const SsTable>> tables, Bound start,
                             Bound end)
    : mem_(mem), tables_(std::move(tables)), start_(std::move(start)), end_(std::move(end)) {
  // An inverted range has to be caught here. With start "c" and end "a" the map cursors lo and hi
  // could already have crossed, and pull() stops only when they are equal.
  done_ = range_is_empty(start_, end_);
}

// Sets up one direction on its first use. Front and back each get their own map cursors, table
// iterators and peeked entries, so neither consumes what the other still needs; step() finds where
// they meet by comparing keys.
Result<void, ZuvoError> MergeIterator::prepare(Side& side, bool forward) {
  switch (start_.kind) {
    case Bound::Kind::kUnbounded:
      side.lo = mem_->begin();
      break;
    case Bound::Kind::kIncluded:
      side.lo = mem_->lower_bound(start_.key);
      break;
    case Bound::Kind::kExcluded:
      side.lo = mem_->upper_bound(start_.key);
      break;
  }
  switch (end_.kind) {
    case Bound::Kind::kUnbounded:
      side.hi = mem_->end();
      break;
    case Bound::Kind::kIncluded:
      side.hi = mem_->upper_bound(end_.key);
      break;
    case Bound::Kind::kExcluded:
      side.hi = mem_->lower_bound(end_.key);
      break;
  }
  side.tables.clear();
  side.tables.reserve(tables_.size());
  for (const auto& table : tables_) side.tables.push_back(table->iter(start_, end_));
  side.peeks.resize(tables_.size() + 1);
  // Peek 0 belongs to the map and peek s to table s - 1. All must be filled before step() can
  // compare sources.
  for (std::size_t s = 0; s < side.peeks.size(); ++s) ZUVO_TRY(pull(side, s, forward));
  side.ready = true;
  return {};
}

Result<void, ZuvoError> MergeIterator::pull(Side& side, std::size_t source, bool forward) {
  std::optional<KvEntry>& peek = side.peeks[source];
  if (source == 0) {
    peek.reset();
    if (side.lo == side.hi) return {};
    // Forward reading moves lo up and backward reading moves hi down, so hi is decremented before
    // it is read. The entry is copied, leaving the map untouched.
    const auto& kv = forward ? *side.lo++ : *--side.hi;
    peek = KvEntry{kv.first, kv.second};
    return {};
  }
  SsTableIter& it = side.tables[source - 1];
  ZUVO_ASSIGN_OR_RETURN(peek, forward ? it.next() : it.next_back());
  return {};
}

Result<std::optional<KvEntry>, ZuvoError> MergeIterator::step(Side& side, bool forward) {
  if (done_) return std::optional<KvEntry>();
  if (!side.ready) ZUVO_TRY(prepare(side, forward));
  while (true) {
    // The source with the next key in this direction; on a tie the lowest index wins.
    std::size_t best = side.peeks.size();
    for (std::size_t s = 0; s < side.peeks.size(); ++s) {
      if (!side.peeks[s]) continue;
      if (best == side.peeks.size()) {
        best = s;
        continue;
      }
      const int c = compare_bytes(side.peeks[s]->key, side.peeks[best]->key);
      // The comparison is strict, so a tie keeps the lower index. The map is source 0 and scan()
      // passes the tables newest first, which makes the newest version of a key win.
      if (forward ? c < 0 : c > 0) best = s;
    }
    if (best == side.peeks.size()) {
      done_ = true;
      return std::optional<KvEntry>();
    }
    KvEntry entry = std::move(*side.peeks[best]);
    // Every source holding this key advances, or an older version would come out as the next
    // entry. The best source is tested by index first because its key has just been moved away.
    for (std::size_t s = 0; s < side.peeks.size(); ++s) {
      if (s == best || (side.peeks[s] && compare_bytes(side.peeks[s]->key, entry.key) == 0)) {
        ZUVO_TRY(pull(side, s, forward));
      }
    }
    // The two ends meet: stop before yielding a key the other end already passed.
    const std::optional<Bytes>& other = forward ? last_back_ : last_front_;
    if (other) {
      const int c = compare_bytes(entry.key, *other);
      // With keys a, b, c, after next_back() has returned c and b, next() returns a; the following
      // next() finds b, which is not below last_back_, and ends both directions.
      if (forward ? c >= 0 : c <= 0) {
        done_ = true;
        return std::optional<KvEntry>();
      }
    }
    (forward ? last_front_ : last_back_) = entry.key;
    // A deletion marker is dropped only after it has beaten the older versions and its key has
    // been recorded as passed.
    if (entry.value.empty()) continue;
    return std::optional<KvEntry>(std::move(entry));
  }
}

// A failed read may have consumed entries, so the error sticks instead of resuming mid-way.
Result<std::optional<KvEntry>, ZuvoError> MergeIterator::next() {
  if (error_) return *error_;
  auto r = step(front_, true);
  if (!r) error_ = r.error();
  return r;
}

Result<std::optional<KvEntry>, ZuvoError> MergeIterator::next_back() {
  if (error_) return *error_;
  auto r = step(back_, false);
  if (!r) error_ = r.error();
  return r;
}

// ---- MemKvStore ----------------------------------------------------------------------------

Result<std::optional<Bytes>, ZuvoError> MemKvStore::get(ByteView key) const {
  auto it = mem_.find(key);
  if (it != mem_.end()) {
    // An empty value means deleted, so the search ends here; going on to the tables would bring an
    // older value back.
    if (it->second.empty()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  for (auto t = tables_.rbegin(); t != tables_.rend(); ++t) {
    ZUVO_ASSIGN_OR_RETURN(std::optional<Bytes> value, (*t)->get(key));
    if (!value) continue;
    if (value->empty()) return std::optional<Bytes>();
    return value;
  }
  return std::optional<Bytes>();
}

Result<void, ZuvoError> MemKvStore::set(ByteView key, ByteView value) {
  if (!valid_key(key)) {
    return ZuvoError::ArgErr("key-value store keys must be 1 to 65535 bytes, got " +
                             std::to_string(key.size()));
  }
  auto it = mem_.find(key);
  if (it != mem_.end()) {
    // An empty value is stored as it is, and get() then reports the key as absent, just as after
    // remove().
    it->second.assign(value.begin(), value.end());
  } else {
    mem_.emplace(to_bytes(key), to_bytes(value));
  }
  return {};
}

void MemKvStore::remove(ByteView key) {
  // A key the table cannot hold was never stored.
  if (!valid_key(key)) return;
  auto it = mem_.find(key);
  if (it != mem_.end()) {
    it->second.clear();
  } else {
    // The marker is needed even when the map lacks the key, since an older table may still hold
    // it.
    mem_.emplace(to_bytes(key), Bytes());
  }
}

Result<bool, ZuvoError> MemKvStore::contains_key(ByteView key) const {
  ZUVO_ASSIGN_OR_RETURN(std::optional<Bytes> value, get(key));
  return value.has_value();
}

Result<bool, ZuvoError> MemKvStore::compare_and_swap(ByteView key,
                                                     std::optional<ByteView> expected,
                                                     ByteView new_value) {
  ZUVO_ASSIGN_OR_RETURN(std::optional<Bytes> current, get(key));
  // An absent expectation matches only an absent or deleted key. Both optionals are known to agree
  // on presence before either is dereferenced.
  const bool equal = current.has_value() == expected.has_value() &&
                     (!current || compare_bytes(*current, *expected) == 0);
  if (!equal) return false;
  ZUVO_TRY(set(key, new_value));
  return true;
}

Result<std::size_t, ZuvoError> MemKvStore::len() const {
  // Counting takes a full merge, because keys repeated across layers and deletion markers can't be
  // told from the sizes of the layers.
  MergeIterator it = scan(Bound::unbounded(), Bound::unbounded());
  std::size_t n = 0;
  while (true) {
    ZUVO_ASSIGN_OR_RETURN(std::optional<KvEntry> entry, it.next());
    if (!entry) return n;
    ++n;
  }
}

Result<bool, ZuvoError> MemKvStore::is_empty() const {
  MergeIterator it = scan(Bound::unbounded(), Bound::unbounded());
  ZUVO_ASSIGN_OR_RETURN(std::optional<KvEntry> entry, it.next());
  return !entry.has_value();
}

std::size_t MemKvStore::size() const {
  std::size_t total = 0;
  // This sums raw bytes in all layers, so overwritten versions and the keys of deletion markers
  // count too.
  for (const auto& [k, v] : mem_) total += k.size() + v.size();
  for (const auto& t : tables_) total += t->size();
  return total;
}

std::size_t MemKvStore::held_bytes() const {
  std::size_t total = 0;
  for (const auto& t : tables_) total += t->held_bytes();
  return total;
}

MergeIterator MemKvStore::scan(Bound start, Bound end) const {
  // Reversing the tables puts the newest first, as the tie rule in step() requires. The iterator
  // borrows the map but shares the tables, so it must not outlive this store or be used after an
  // export has cleared the map.
  return MergeIterator(&mem_, {tables_.rbegin(), tables_.rend()}, std::move(start), std::move(end));
}

namespace {

// A table built over blocks of older tables keeps their buffers alive. Once those hold much more
// than the table needs, or the table is cut into many segments, the next export copies every
// block into one new buffer.
bool should_join(const SsTable& table) {
  constexpr std::size_t kMaxSegments = 64;
  constexpr std::size_t kSlack = 4 << 20;
  // For an 8 MiB table the limit on held bytes is 8 + 2 + 4 = 14 MiB; the fixed slack keeps small
  // tables from being copied for little gain.
  return table.segments().size() > kMaxSegments ||
         table.held_bytes() > table.size() + table.size() / 4 + kSlack;
}

}  // namespace

Result<void, ZuvoError> MemKvStore::export_single_table(SsTableBuilder& builder) {
  // Blocks that no memory-table key falls into are carried over as stored, without decoding;
  // unless the table is due to be joined, the new table refers to their bytes. The table is
  // replaced by the new one, so when nothing else holds it its index entries move over rather
  // than being copied.
  const SsTable& table = *tables_.front();
  const bool join = should_join(table);
  std::vector<BlockMeta>* movable =
      tables_.front().use_count() == 1 ? &const_cast<SsTable&>(table).metas_ : nullptr;
  std::size_t fresh = 0;
  for (const auto& [k, v] : mem_) fresh += k.size() + v.size() + 8;
  const std::size_t n = table.block_count();
  // Carried blocks need buffer space only when joining. Otherwise 1000 fresh bytes over 10 blocks
  // reserve 1000 + 250 + 640 = 1890 bytes.
  builder.reserve((join ? table.size() : 0) + fresh + fresh / 4 + 64 * n);
  builder.reserve_blocks(n + mem_.size());
  auto carry = [&](std::size_t i) {
    // Moving an index entry takes its keys but leaves its offset readable, and stored_block()
    // needs only the offsets of this block and the next.
    BlockMeta meta = movable ? std::move((*movable)[i]) : table.block_meta(i);
    builder.add_stored_block(std::move(meta), table.stored_block(i),
                             join ? SharedBytes() : table.stored_block_owner(i),
                             join ? 0 : table.stored_block_accountable(i));
  };
  // First block at or after `from` whose greatest key is >= key. Entries before `from` may have
  // moved out already.
  auto reaching = [&](std::size_t from, ByteView key) {
    std::size_t lo = from, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (compare_bytes(table.block_meta(mid).max_key(), key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  // The blocks memory keys fall into are read first: reading is the only step that can fail, and
  // it must fail before any index entry has moved.
  std::map<std::size_t, std::shared_ptr<const Block>> touched;
  for (const auto& [k, v] : mem_) {
    const std::size_t b = reaching(0, k);
    // A key past the last block or in a gap between blocks needs no decoding, and several keys in
    // one block read it once.
    if (b == n || touched.count(b) || compare_bytes(k, table.block_meta(b).first_key) < 0) continue;
    ZUVO_ASSIGN_OR_RETURN(touched[b], table.read_block(b));
  }
  auto mit = mem_.begin();
  std::size_t i = 0;
  while (i < n) {
    // Every block before the one the next memory key reaches goes over whole.
    const std::size_t j = mit == mem_.end() ? n : reaching(i, mit->first);
    for (; i < j; ++i) carry(i);
    if (i == n) break;
    const BlockMeta& meta = table.block_meta(i);
    for (; mit != mem_.end() && compare_bytes(mit->first, meta.first_key) < 0; ++mit) {
      builder.add(mit->first, mit->second);
    }
    // The next key lies beyond this block, or there is none. The block index stays put, and the
    // next round carries this block whole because j is then greater than i.
    if (mit == mem_.end() || compare_bytes(mit->first, meta.max_key()) > 0) continue;
    // The first pass read this block, as the key lies between its first and greatest key.
    const std::shared_ptr<const Block>& block = touched.at(i);
    for (std::size_t e = 0; e < block->len(); ++e) {
      const Bytes key = block->key_at(e);
      for (; mit != mem_.end() && compare_bytes(mit->first, key) < 0; ++mit) {
        builder.add(mit->first, mit->second);
      }
      // On equal keys the memory entry replaces the stored one, and the cursor moves on so that it
      // isn't added twice.
      if (mit != mem_.end() && compare_bytes(mit->first, key) == 0) {
        builder.add(mit->first, mit->second);
        ++mit;
      } else {
        builder.add(key, block->value_at(e));
      }
    }
    ++i;
  }
  for (; mit != mem_.end(); ++mit) builder.add(mit->first, mit->second);
  return {};
}

Result<std::shared_ptr<const SsTable>, ZuvoError> MemKvStore::export_table() {
  // With nothing in memory and a single table there is nothing to fold, so the same table is
  // returned.
  if (mem_.empty() && tables_.size() == 1) return tables_.front();

  SsTableBuilder builder(options_);
  // One table can reuse its untouched blocks. With none or several, everything goes through the
  // merge, which also leaves deleted keys out.
  if (tables_.size() == 1) {
    ZUVO_TRY(export_single_table(builder));
  } else {
    MergeIterator it = scan(Bound::unbounded(), Bound::unbounded());
    while (true) {
      ZUVO_ASSIGN_OR_RETURN(std::optional<KvEntry> entry, it.next());
      if (!entry) break;
      builder.add(entry->key, entry->value);
    }
  }
  // An empty result is reported as a null table, which the exporting callers must check for.
  if (builder.is_empty()) {
    mem_.clear();
    tables_.clear();
    return std::shared_ptr<const SsTable>();
  }
  ZUVO_ASSIGN_OR_RETURN(std::shared_ptr<const SsTable> table, builder.build());
  mem_.clear();
  // The new table holds the merged content of the map and all older tables, so it becomes the only
  // layer.
  tables_.assign(1, table);
  return table;
}

Result<SharedBytes, ZuvoError> MemKvStore::export_shared() {
  ZUVO_ASSIGN_OR_RETURN(std::shared_ptr<const SsTable> table, export_table());
  // An empty store exports as zero bytes, which import_all() accepts as nothing to do.
  if (!table) return std::make_shared<const Bytes>();
  return table->export_all();
}

Result<Segments, ZuvoError> MemKvStore::export_segments() {
  ZUVO_ASSIGN_OR_RETURN(std::shared_ptr<const SsTable> table, export_table());
  if (!table) return Segments();
  return table->segments();
}

Result<Bytes, ZuvoError> MemKvStore::export_all() {
  ZUVO_ASSIGN_OR_RETURN(SharedBytes bytes, export_shared());
  return Bytes(*bytes);
}

Result<void, ZuvoError> MemKvStore::import_all(ByteView bytes) {
  if (bytes.empty()) return {};
  return import_all(std::make_shared<const Bytes>(bytes.begin(), bytes.end()));
}

void MemKvStore::drop_cached_blocks() const {
  for (const auto& t : tables_) t->drop_cached_blocks();
}

Result<void, ZuvoError> MemKvStore::import_all(SharedBytes bytes) {
  if (!bytes || bytes->empty()) return {};
  // The view is taken before the pointer moves; it refers to the shared buffer itself and stays
  // valid under the new owner.
  const ByteView view(*bytes);
  return import_all(Segment{std::move(bytes), view});
}

Result<void, ZuvoError> MemKvStore::import_all(Segment table) {
  if (table.bytes.empty()) return {};
  // Only the index is verified here; block checksums are skipped, which spares a pass over all the
  // data.
  ZUVO_ASSIGN_OR_RETURN(std::shared_ptr<const SsTable> imported,
                        SsTable::import_all(std::move(table), /*check_checksum=*/false));
  // Being last makes this the newest table: its keys override those of earlier tables, but entries
  // already in the map still win over it.
  tables_.push_back(std::move(imported));
  return {};
}

}  // namespace zuvo::kv
