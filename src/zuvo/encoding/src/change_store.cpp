// Change store. Stored op-log table (a sorted key-value table):
//
//   key: peer u64 BE | counter u32 BE (12 bytes)  ->  change block bytes
//   "vv"  ->  varint n, n x (varint peer, zigzag end counter)
//   "fr"  ->  varint n, n x (varint peer, zigzag counter), sorted by peer then counter
#include "zuvo/encoding/change_store.h"

#include <algorithm>
#include <new>

namespace zuvo::encoding {

using oplog::Change;
using oplog::ListInsert;
using oplog::Op;
using oplog::RawOp;
using oplog::TextInsert;

// A container's number is its position in ids_, so the list and the index must grow together.
// Registering a known id again returns the number it already has.
uint32_t ContainerTable::reg(const ContainerID& id) {
  if (auto found = find(id)) return *found;
  const auto pos = static_cast<uint32_t>(ids_.size());
  ids_.push_back(id);
  index_.insert(id, pos);
  return pos;
}

// With big-endian numbers, byte order in the table keeps a peer's blocks side by side and in
// counter order, as long as counters are not negative.
Bytes block_key(ID id) {
  auto a = id.to_bytes();
  return Bytes(a.begin(), a.end());
}

void write_vv(Bytes& out, const VersionVector& vv) {
  write_varint(out, vv.size());
  for (const auto& [peer, end] : vv) {
    write_varint(out, peer);
    write_zigzag_i32(out, end);
  }
}

// Sorting makes equal frontiers give equal bytes whatever order they iterate in; flush_to_table
// relies on this when it compares against the entry written last.
void write_frontiers(Bytes& out, const Frontiers& f) {
  std::vector<ID> ids(f.begin(), f.end());
  std::sort(ids.begin(), ids.end());
  write_varint(out, ids.size());
  for (const ID& id : ids) {
    write_varint(out, id.peer);
    write_zigzag_i32(out, id.counter);
  }
}

Result<VersionVector, ZuvoError> read_vv(ByteView bytes) {
  ByteReader r(bytes);
  auto n = r.read_varint();
  // An entry takes at least two bytes, one for each number, so 7 remaining bytes can hold at most
  // 3 entries. A damaged count is refused before the loop starts.
  if (!n || *n > r.remaining() / 2) return ZuvoError::DecodeDataCorruptionError();
  VersionVector vv;
  for (uint64_t i = 0; i < *n; ++i) {
    auto p = r.read_varint();
    auto e = r.read_zigzag_i32();
    if (!p || !e || *e < 0) return ZuvoError::DecodeDataCorruptionError();
    vv.set_end(*p, *e);
  }
  // Bytes left over after the announced entries also mean damage.
  if (!r.at_end()) return ZuvoError::DecodeDataCorruptionError();
  return vv;
}

Result<Frontiers, ZuvoError> read_frontiers(ByteView bytes) {
  ByteReader r(bytes);
  auto n = r.read_varint();
  if (!n || *n > r.remaining() / 2) return ZuvoError::DecodeDataCorruptionError();
  std::vector<ID> ids;
  for (uint64_t i = 0; i < *n; ++i) {
    auto p = r.read_varint();
    auto c = r.read_zigzag_i32();
    // Unlike read_vv, this lets negative counters through; import_all later refuses any frontier
    // that no block holds.
    if (!p || !c) return ZuvoError::DecodeDataCorruptionError();
    ids.emplace_back(*p, *c);
  }
  if (!r.at_end()) return ZuvoError::DecodeDataCorruptionError();
  return Frontiers(std::span<const ID>(ids));
}

ChangeStore::ChangeStore() = default;

// Gives the index away only while no block holds decoded changes, whose operations name containers
// by their number in this table. A single decoded block is enough to get an empty index back.
ContainerIdIndex ChangeStore::take_container_index() {
  for (const auto& [key, blk] : mem_)
    if (blk->changes) return {};
  return containers_.take_index();
}

uint32_t ChangeStore::estimate_of(const Change& c) const {
  return oplog::estimate_of(c, kind_of());
}

// A change without operations is dropped. One that is within the block size, or that may not be
// split, goes in whole; otherwise its pieces go in one at a time as non-local with interval 0, so
// that a piece joins the tail change only when their timestamps are equal.
void ChangeStore::insert_change(Change change, bool split, bool local, int64_t merge_interval) {
  if (change.ops.empty()) return;
  if (!split || estimate_of(change) <= oplog::kMaxBlockSize) {
    insert_piece(std::move(change), local, merge_interval);
    return;
  }
  oplog::split_change(std::move(change), kind_of(),
                         [&](Change&& piece) { insert_piece(std::move(piece), false, 0); });
}

// Operations in a batch number their containers by the batch's own list, so the numbers are
// translated to the store's. If the store knows only B, as 0, a batch listing A, B gets the map 1,
// 0. The batch is const, hence the copy of each change.
void ChangeStore::insert_batch(const ChangeBatch& batch, bool split) {
  std::vector<uint32_t> map;
  map.reserve(batch.containers.size());
  for (const ContainerID& id : batch.containers) map.push_back(containers_.reg(id));
  std::vector<const Change*> sorted;
  sorted.reserve(batch.changes.size());
  for (const auto& c : batch.changes) sorted.push_back(c.get());
  // In id order, each change of a peer can extend the block that the previous one ended. Out of
  // order, insert_piece would find no block ending at the change's counter and would open a new
  // one.
  std::sort(sorted.begin(), sorted.end(),
            [](const Change* a, const Change* b) { return a->id < b->id; });
  for (const Change* c : sorted) {
    Change copy = *c;
    // Must happen before the insert, which compares and merges these operations with ones already
    // numbered by the store.
    for (Op& op : copy.ops) op.container = map[op.container];
    insert_change(std::move(copy), split, /*local=*/false, 0);
  }
}

// Looks for the peer's block that ends exactly where the change starts. The change is then merged
// into that block's last change, or appended as a new change, or, if there is no such block or it
// is full, put in a block of its own.
void ChangeStore::insert_piece(Change change, bool local, int64_t merge_interval) {
  const uint32_t est = estimate_of(change);
  // The entry before upper_bound is the last block starting at or before this id. It may belong to
  // another peer, hence the peer test below.
  auto it = mem_.upper_bound(change.id);
  if (it != mem_.begin()) {
    --it;
    BlockPtr& blk = it->second;
    // A block that fails to decode is treated like one that does not adjoin: the change gets a new
    // block and no error is reported.
    if (blk->peer == change.id.peer && blk->ctr_end == change.id.counter && ensure_decoded(*blk)) {
      // Copy on write: an ImportRecord may share this block, and rollback_import needs it as it
      // was before the change was added.
      if (blk.use_count() > 1) blk = std::make_shared<StoreBlock>(*blk);
      StoreBlock& b = *blk;
      bool full = est + b.estimate > oplog::kMaxBlockSize;
      Change& last = b.changes->back();
      int64_t interval = local ? merge_interval : 0;
      // A local change may differ in timestamp within merge_interval, while others must match
      // exactly. In both cases the Lamports must adjoin, since a change stores only its first one.
      bool can_merge = last.can_merge_right(change, interval) &&
                       (local || last.timestamp == change.timestamp) &&
                       last.lamport_end() == change.lamport;
      // Such a change is let into a full block too, because merging it into the last operation
      // adds nothing to the estimate.
      bool single_merges =
          change.ops.size() == 1 && !last.ops.empty() && last.ops.back().can_merge(change.ops[0]);
      bool appended = false;
      if (can_merge && (!full || single_merges)) {
        for (Op& op : change.ops) {
          // Each operation is tried against the current tail, so it can merge with one pushed
          // earlier in this same loop. Only operations that are pushed raise the estimate.
          if (last.ops.empty() || !last.ops.back().try_merge(op)) {
            b.estimate += oplog::estimate_of(op, kind_of());
            last.ops.push_back(std::move(op));
          }
        }
        appended = true;
      } else if (!full) {
        b.estimate += est;
        b.changes->push_back(std::move(change));
        appended = true;
      }
      if (appended) {
        // The push_back above may have moved the changes in memory and left `last` dangling, so
        // the tail is fetched again.
        const Change& tail = b.changes->back();
        b.ctr_end = tail.ctr_end();
        b.lamport_end = std::max(b.lamport_end, tail.lamport_end());
        // The cached bytes describe the block without this change. If either were kept,
        // flush_to_table would skip the block or write the old bytes.
        b.flushed = false;
        b.bytes.reset();
        return;
      }
    }
  }
  auto b = std::make_shared<StoreBlock>();
  b->peer = change.id.peer;
  b->ctr_start = change.id.counter;
  b->ctr_end = change.ctr_end();
  b->lamport_start = change.lamport;
  b->lamport_end = change.lamport_end();
  b->estimate = est;
  // Everything needed from the change is taken before it is moved into the block.
  ID key = change.id;
  b->changes.emplace();
  b->changes->push_back(std::move(change));
  mem_[key] = std::move(b);
}

// Relies on each block holding decoded changes, bytes or both; a block with neither would
// dereference a null pointer here.
Result<void, ZuvoError> ChangeStore::ensure_decoded(StoreBlock& b) {
  if (b.changes) return {};
  return decode_into(b, ByteView(*b.bytes));
}

// Registers containers only once the whole block has decoded, so a failure leaves both the block
// and the container table as they were. The block's bytes and ranges are left to the caller.
Result<void, ZuvoError> ChangeStore::decode_into(StoreBlock& b, ByteView bytes) {
  auto d = decode_block(bytes);
  if (!d) return d.error();
  std::vector<uint32_t> map;
  map.reserve(d->containers.size());
  for (const ContainerID& id : d->containers) map.push_back(containers_.reg(id));
  for (Change& c : d->changes)
    for (Op& op : c.ops) op.container = map[op.container];
  b.changes = std::move(d->changes);
  return {};
}

// Judges by the block's range alone and decodes nothing. With blocks 0..10 and 10..18 of a peer,
// counter 12 finds the second and counter 18 finds none.
StoreBlock* ChangeStore::block_holding(ID id) const {
  auto it = mem_.upper_bound(id);
  if (it == mem_.begin()) return nullptr;
  --it;
  StoreBlock& b = *it->second;
  if (b.peer != id.peer || b.ctr_end <= id.counter) return nullptr;
  return &b;
}

// An empty optional means that the store does not hold the counter; an error means that the block
// could not be decoded. The result is a copy, so later inserts do not affect it.
Result<std::optional<Change>, ZuvoError> ChangeStore::get_change(ID id) {
  StoreBlock* found = block_holding(id);
  if (!found) return std::optional<Change>();
  StoreBlock& b = *found;
  ZUVO_TRY(ensure_decoded(b));
  auto& cs = *b.changes;
  auto c = std::upper_bound(cs.begin(), cs.end(), id.counter,
                            [](Counter x, const Change& ch) { return x < ch.id.counter; });
  if (c == cs.begin()) return std::optional<Change>();
  --c;
  // The last change starting at or before the counter may still end before it.
  if (c->ctr_end() <= id.counter) return std::optional<Change>();
  return std::optional<Change>(*c);
}

// Finds the peer's last change that starts at or before `lamport`, even if it ends earlier. With
// changes starting at 4 and 9, Lamport 7 gives the first and Lamport 3 gives none.
Result<std::optional<Change>, ZuvoError> ChangeStore::get_change_by_lamport_lte(PeerID peer,
                                                                                Lamport lamport) {
  auto lo = mem_.lower_bound(ID(peer, std::numeric_limits<Counter>::min()));
  auto hi = mem_.upper_bound(ID(peer, std::numeric_limits<Counter>::max()));
  // The binary search below needs the peer's blocks in a sequence of their own; only the block it
  // picks is decoded.
  std::vector<StoreBlock*> blocks;
  for (auto it = lo; it != hi; ++it) blocks.push_back(it->second.get());
  // The peer's Lamports grow with its counters, so the blocks are ordered by Lamport too.
  auto pos = std::upper_bound(blocks.begin(), blocks.end(), lamport,
                              [](Lamport l, StoreBlock* b) { return l < b->lamport_start; });
  if (pos == blocks.begin()) return std::optional<Change>();
  StoreBlock& b = **(pos - 1);
  ZUVO_TRY(ensure_decoded(b));
  auto& cs = *b.changes;
  auto c = std::upper_bound(cs.begin(), cs.end(), lamport,
                            [](Lamport l, const Change& ch) { return l < ch.lamport; });
  if (c == cs.begin()) return std::optional<Change>();
  return std::optional<Change>(*(c - 1));
}

// Returns whole changes that overlap the span, not cut to it: a change 5..10 comes back complete
// for the span 8..12. Blocks outside the span are not decoded.
Result<std::vector<Change>, ZuvoError> ChangeStore::iter_changes(const IdSpan& span) {
  std::vector<Change> out;
  if (span.empty()) return out;
  const CounterSpan c = span.counter.normalized();
  auto it = mem_.upper_bound(ID(span.peer, c.start));
  // The block before may start ahead of the span and still reach into it. It may also belong to a
  // lower peer or end too early, which the `continue` below handles.
  if (it != mem_.begin()) --it;
  for (; it != mem_.end(); ++it) {
    StoreBlock& b = *it->second;
    if (b.peer < span.peer || b.ctr_end <= c.start) continue;
    if (b.peer > span.peer || b.ctr_start >= c.end) break;
    ZUVO_TRY(ensure_decoded(b));
    for (const Change& ch : *b.changes)
      if (ch.ctr_end() > c.start && ch.id.counter < c.end) out.push_back(ch);
  }
  return out;
}

// Must run before the change is inserted, while the block it would extend is still unchanged.
// Sharing the pointer makes insert_piece copy that block, and try_emplace keeps the first one
// recorded under a key.
void ChangeStore::record_extension(ImportRecord& record, const Change& change) const {
  auto it = mem_.upper_bound(change.id);
  if (it == mem_.begin()) return;
  --it;
  if (it->second->peer == change.id.peer && it->second->ctr_end == change.id.counter)
    record.extended.try_emplace(it->first, it->second);
}

// Removes the blocks that start at or after the recorded version and puts back those that grew.
// With a recorded end of 20, a block 20..30 is erased, while 12..25 is replaced by the recorded
// 12..20.
void ChangeStore::rollback_import(ImportRecord record) {
  std::erase_if(mem_, [&](const auto& entry) {
    return entry.second->ctr_start >= record.vv.get(entry.second->peer);
  });
  for (auto& [key, blk] : record.extended) mem_[key] = std::move(blk);
}

Result<void, ZuvoError> ChangeStore::visit_all_changes(
    const std::function<void(const Change&)>& f) {
  for (auto& [key, blk] : mem_) {
    ZUVO_TRY(ensure_decoded(*blk));
    for (const Change& c : *blk->changes) f(c);
  }
  return {};
}

Result<void, ZuvoError> ChangeStore::visit_block_bytes(const std::function<void(const Bytes&)>& f) {
  for (auto& [key, blk] : mem_) {
    // A block without bytes has decoded changes to encode. The result is cached, but `flushed`
    // stays unset, so the block is still written to the table at the next save.
    if (!blk->bytes) {
      blk->bytes = std::make_shared<const Bytes>(encode_block(*blk->changes, containers_.ids()));
    }
    f(*blk->bytes);
  }
  return {};
}

size_t ChangeStore::block_count() const { return mem_.size(); }

Result<Bytes, ZuvoError> ChangeStore::encode_all(const VersionVector& vv, const Frontiers& fr,
                                                 bool drop_decoded) {
  ZUVO_ASSIGN_OR_RETURN(kv::SharedBytes table, encode_all_shared(vv, fr, drop_decoded));
  return Bytes(*table);
}

// Brings the table up to date: blocks not yet flushed first, then the version vector and
// frontiers. Exports read only the table, so this has to run before each of them.
Result<void, ZuvoError> ChangeStore::flush_to_table(const VersionVector& vv, const Frontiers& fr,
                                                    bool drop_decoded) {
  for (auto& [key, blk] : mem_) {
    if (blk->flushed) continue;
    if (!blk->bytes)
      blk->bytes = std::make_shared<const Bytes>(encode_block(*blk->changes, containers_.ids()));
    ZUVO_TRY(kv_.set(ByteView(block_key(key)), ByteView(*blk->bytes)));
    // Set only after the write succeeded, so a failed save tries the block again next time.
    blk->flushed = true;
    if (drop_decoded) {
      // Another holder of the block keeps its decoded changes. Here the bytes remain, from which
      // ensure_decoded can rebuild them.
      if (blk.use_count() > 1) blk = std::make_shared<StoreBlock>(*blk);
      blk->changes.reset();
    }
  }
  // Unchanged entries are left alone so that an unchanged table keeps its stored bytes. What
  // was written last is remembered, so that most saves need not read the table to tell.
  auto put = [&](std::string_view key, Bytes value,
                 std::optional<Bytes>& written) -> Result<void, ZuvoError> {
    // Empty until the entry has been read or written once; if the table has no such entry it stays
    // empty, and the value is written.
    if (!written) {
      ZUVO_ASSIGN_OR_RETURN(written, kv_.get(kv::as_bytes(key)));
    }
    if (written && *written == value) return {};
    ZUVO_TRY(kv_.set(kv::as_bytes(key), ByteView(value)));
    written = std::move(value);
    return {};
  };
  Bytes v, f;
  write_vv(v, vv);
  write_frontiers(f, fr);
  ZUVO_TRY(put("vv", std::move(v), written_vv_));
  ZUVO_TRY(put("fr", std::move(f), written_fr_));
  return {};
}

Result<kv::SharedBytes, ZuvoError> ChangeStore::encode_all_shared(const VersionVector& vv,
                                                                  const Frontiers& fr,
                                                                  bool drop_decoded) {
  ZUVO_TRY(flush_to_table(vv, fr, drop_decoded));
  return kv_.export_shared();
}

Result<kv::Segments, ZuvoError> ChangeStore::encode_all_segments(const VersionVector& vv,
                                                                 const Frontiers& fr,
                                                                 bool drop_decoded) {
  ZUVO_TRY(flush_to_table(vv, fr, drop_decoded));
  return kv_.export_segments();
}

// Moves out the changes that are already decoded and leaves behind the blocks that can be rebuilt
// from flushed bytes; the others are erased. Blocks never decoded add nothing to the result, so it
// need not be the whole history.
std::vector<Change> ChangeStore::take_changes_keep_bytes() {
  std::vector<Change> out;
  for (auto it = mem_.begin(); it != mem_.end();) {
    BlockPtr& blk = it->second;
    // Moving changes out of a shared block would empty it for its other holder as well.
    if (blk.use_count() > 1) blk = std::make_shared<StoreBlock>(*blk);
    if (blk->changes)
      for (Change& c : *blk->changes) out.push_back(std::move(c));
    blk->changes.reset();
    if (blk->bytes && blk->flushed) {
      ++it;
    } else {
      it = mem_.erase(it);
    }
  }
  return out;
}

// Decodes whatever is still bytes, so the result is the whole history in key order, and then
// empties the map.
Result<std::vector<Change>, ZuvoError> ChangeStore::take_all_changes() {
  std::vector<Change> out;
  for (auto& [key, blk] : mem_) {
    ZUVO_TRY(ensure_decoded(*blk));
    if (blk.use_count() > 1) blk = std::make_shared<StoreBlock>(*blk);
    for (Change& c : *blk->changes) out.push_back(std::move(c));
  }
  mem_.clear();
  return out;
}

Result<void, ZuvoError> ChangeStore::import_all(ByteView bytes, Keep keep,
                                                const BlockVisitor* visit) {
  return import_all(kv::Segment{nullptr, bytes}, keep, visit);
}

// Loads a table in one of three ways: bytes with an outline (kBytes), decoded changes without
// bytes (kChanges), or both. An error can come after some blocks were added, and these stay in
// mem_.
Result<void, ZuvoError> ChangeStore::import_all(kv::Segment table, Keep keep,
                                                const BlockVisitor* visit, SharedJob* crew) {
  const bool keep_decoded = keep != Keep::kBytes;
  ZUVO_TRY(kv_.import_all(std::move(table)));
  std::optional<Bytes> vv_bytes, fr_bytes;
  // Blocks kept as bytes are outlined independently of each other: with a crew, the whole
  // table is read first and the outlines are shared out, then taken in key order.
  struct Pending {
    ID key;
    std::shared_ptr<const Bytes> bytes;
  };
  std::vector<Pending> pending;
  const bool shared_out = crew != nullptr && !keep_decoded;

  // Checks and adds the block stored under `key`; `outline` is its outline when the block is
  // kept as bytes alone.
  auto add_block = [&](ID key, std::shared_ptr<const Bytes> bytes, Bytes* value,
                       Result<BlockOutline, ZuvoError>* outline) -> Result<void, ZuvoError> {
    auto blk = std::make_shared<StoreBlock>();
    blk->peer = key.peer;
    blk->ctr_start = key.counter;
    blk->flushed = keep != Keep::kChanges;
    blk->bytes = std::move(bytes);
    if (keep_decoded) {
      // Checked once so that a damaged block fails the load, not a later query. Kept decoded,
      // the block is written anew when the store is saved.
      ZUVO_TRY(decode_into(*blk, blk->bytes ? ByteView(*blk->bytes) : ByteView(*value)));
      const auto& cs = *blk->changes;
      // The key must name the block's first change, because lookups go by the key alone.
      if (cs.front().id != key) return ZuvoError::DecodeDataCorruptionError();
      blk->ctr_end = cs.back().ctr_end();
      blk->lamport_start = cs.front().lamport;
      blk->lamport_end = cs.back().lamport_end();
      blk->estimate = 0;
      for (const Change& c : cs) blk->estimate += estimate_of(c);
    } else {
      // Kept as bytes, the block is only outlined (its operations are not built).
      if (!*outline) return outline->error();
      BlockOutline& o = **outline;
      std::vector<uint32_t> map;
      containers_.reg_all(
          o.containers.size(), [&](size_t k) -> const ContainerID& { return o.containers[k]; },
          map);
      const BlockHeader& h = o.header;
      if (ID(h.peer(), h.counters.front()) != key) return ZuvoError::DecodeDataCorruptionError();
      // The range comes from the header columns: a last change at counter 12 with length 3 ends
      // the block at 15.
      blk->ctr_end = h.counters.back() + static_cast<Counter>(h.lens.back());
      blk->lamport_start = h.lamports.front();
      blk->lamport_end = h.lamports.back() + h.lens.back();
      blk->estimate = o.estimate;
      if (visit) {
        // The outline numbers containers by the block's own list; the visitor gets the store's
        // numbers. kNotNamed is a marker and not a position, so it must not go through the map.
        for (uint32_t& c : o.op_containers) c = map[c];
        for (BlockOutline::Child& c : o.children) {
          c.container = map[c.container];
          if (c.index != BlockOutline::Child::kNotNamed) c.index = map[c.index];
        }
        ZUVO_TRY((*visit)(*blk, o));
      }
    }
    if (!mem_.empty()) {
      // Blocks of one peer must not overlap.
      auto prev = std::prev(mem_.end());
      // Blocks arrive in key order, so comparing with the last one is enough. After a block 0..10
      // of the same peer, a key at counter 9 is refused and one at 10 is accepted.
      if (prev->second->peer == key.peer && prev->second->ctr_end > key.counter)
        return ZuvoError::DecodeDataCorruptionError();
    }
    mem_.emplace(key, std::move(blk));
    return {};
  };

  auto it = kv_.scan(kv::Bound::unbounded(), kv::Bound::unbounded());
  for (;;) {
    auto e = it.next();
    if (!e) return e.error();
    if (!*e) break;
    kv::KvEntry& entry = **e;
    // Block keys are recognised by their length, which the two-letter keys cannot have. Entries
    // with other keys are ignored.
    if (entry.key.size() == ID::kByteSize) {
      ZUVO_ASSIGN_OR_RETURN(ID key, ID::from_bytes(ByteView(entry.key)));
      std::shared_ptr<const Bytes> bytes;
      // With kChanges the value stays in `entry`, and add_block decodes it from there without
      // keeping it.
      if (keep != Keep::kChanges) bytes = std::make_shared<const Bytes>(std::move(entry.value));
      if (shared_out) {
        pending.push_back({key, std::move(bytes)});
        continue;
      }
      Result<BlockOutline, ZuvoError> outline = BlockOutline{};
      if (!keep_decoded) outline = outline_block(ByteView(*bytes));
      ZUVO_TRY(add_block(key, std::move(bytes), &entry.value, &outline));
    } else if (entry.key == kv::to_bytes(std::string_view("vv"))) {
      vv_bytes = entry.value;
    } else if (entry.key == kv::to_bytes(std::string_view("fr"))) {
      fr_bytes = entry.value;
    }
  }
  // The scan decoded every block of the table; each block kept its own bytes.
  kv_.drop_cached_blocks();
  if (shared_out) {
    // Sized before the job is posted, so each task writes a slot of its own and the vector never
    // moves under the crew.
    std::vector<std::optional<Result<BlockOutline, ZuvoError>>> outlines(pending.size());
    crew->post(pending.size(), [&](size_t i) {
      // Turns a failed allocation into an error of this one block, reported when its turn comes
      // below.
      try {
        outlines[i] = outline_block(ByteView(*pending[i].bytes));
      } catch (const std::bad_alloc&) {
        outlines[i] = ZuvoError::DecodeError("Decode block error: out of memory");
      }
    });
    // Whatever way this returns, the crew is done with `outlines` first.
    struct Closing {
      SharedJob& job;
      ~Closing() { job.close(); }
    } closing{*crew};
    for (size_t i = 0; i < pending.size(); ++i) {
      // The task reads pending[i].bytes, so they may be moved only after it is done. Containers
      // are registered and blocks added on this thread alone, in key order, while later outlines
      // may still be in progress.
      crew->wait_done(i);
      if (!crew->done(i)) return ZuvoError::DecodeError("Decode block error: not checked");
      ZUVO_TRY(add_block(pending[i].key, std::move(pending[i].bytes), nullptr, &*outlines[i]));
      outlines[i].reset();
    }
  }
  if (!vv_bytes || !fr_bytes) return ZuvoError::DecodeDataCorruptionError();
  ZUVO_ASSIGN_OR_RETURN(vv_, read_vv(ByteView(*vv_bytes)));
  ZUVO_ASSIGN_OR_RETURN(frontiers_, read_frontiers(ByteView(*fr_bytes)));
  // Every block was checked whole above, so a block holds each counter of its range; looking the
  // frontiers up this way decodes none of them again (and leaves the container table free to be
  // handed over).
  for (const ID& id : frontiers_)
    if (!block_holding(id)) return ZuvoError::DecodeDataCorruptionError();
  return {};
}

}  // namespace zuvo::encoding
