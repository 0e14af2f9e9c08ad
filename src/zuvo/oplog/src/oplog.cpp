/*
 * Stores the history as blocks of changes per peer, in counter order, and answers questions about
 * ids, Lamports and causal order from them. New changes are appended by insert_change, which joins
 * them to the last block where it can. A loaded block keeps its encoded bytes and a header;
 * changes_of decodes it on first need, while many lookups get by with the header. Loading runs
 * load_block for the blocks and then finish_load, which checks the whole and sets the version. An
 * import can be bracketed by begin_import and end_import, or undone with rollback_import.
 */
#include "zuvo/oplog/oplog.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace zuvo::oplog {

// Returns the first problem found, or nothing if the change is well formed. With text_checked the
// caller vouches for the inserted text, and the scan of its bytes is skipped.
std::optional<std::string> check_change(const Change& c, bool text_checked) {
  if (c.id.peer == kPeerIdMax) return "a change of the reserved peer";
  if (c.id.counter < 0) return "a negative counter";
  Counter next = c.id.counter;
  for (const Op& op : c.ops) {
    if (op.counter != next) return "ops of a change are not consecutive";
    uint32_t len = op.atom_len();
    if (len == 0) return "an op without atoms";
    if (auto* t = text_checked ? nullptr : std::get_if<TextInsert>(&op.content)) {
      // Added in 64 bits, so a large start and length cannot wrap around and pass. This must
      // precede view(), which reads the range.
      if (!t->slice.chunk ||
          t->slice.start + static_cast<uint64_t>(t->slice.len) > t->slice.chunk->bytes.size())
        return "inserted text out of its storage";
      std::string_view v = t->slice.view();
      if (!is_valid_utf8(v) || utf8_scalar_count(v) != t->unicode_len)
        return "inserted text does not match its length";
    }
    // Tested before `next` advances, so the exclusive end of the change still fits a Counter.
    if (static_cast<int64_t>(next) + len > INT32_MAX) return "counter overflow";
    next += static_cast<Counter>(len);
  }
  if (static_cast<uint64_t>(c.lamport) + c.atom_len() > UINT32_MAX) return "Lamport overflow";
  return std::nullopt;
}

// What load_block gathers across calls for finish_load to judge. It exists only while a load is
// under way.
struct OpLog::LoadCheck {
  // Deps are checked once every block is in place.
  struct DepUse {
    ID dep;
    // Lamport of the change that has the dep; the dep's own must be lower.
    Lamport lamport;
  };
  std::vector<DepUse> deps;
  // Ids that some change depends on; a peer's last op found here is no frontier.
  std::unordered_set<ID, IdHash> depended;
  // How far the counters of the peers loaded so far reach.
  VersionVector have;
  // Peer and Lamport end of the change read last, for comparing neighbours of one peer.
  std::optional<PeerID> prev_peer;
  Lamport prev_end = 0;
};

// Defined here because LoadCheck is complete only in this file, and destroying loading_ needs its
// full type.
OpLog::OpLog() = default;
OpLog::~OpLog() = default;

OpLog::OpLog(OpLog&& other) noexcept { *this = std::move(other); }

OpLog& OpLog::operator=(OpLog&& other) noexcept {
  if (this == &other) return *this;
  container_kind = std::move(other.container_kind);
  blocks_ = std::move(other.blocks_);
  decoder_ = std::move(other.decoder_);
  // An atomic cannot be moved, so the count is taken over and the source left at 0, in step with
  // its emptied blocks. The mutex stays with its own object.
  stored_left_.store(other.stored_left_.exchange(0));
  loading_ = std::move(other.loading_);
  record_ = std::move(other.record_);
  vv_ = std::move(other.vv_);
  frontiers_ = std::move(other.frontiers_);
  vv_memo_ = std::move(other.vv_memo_);
  pending = std::move(other.pending);
  other.blocks_.clear();
  return *this;
}

// The block's changes, decoded on first use. The returned reference points into the block and
// lasts only until the block is altered or moved.
const std::vector<Change>& OpLog::changes_of(const ChangesBlock& b) const {
  // stored_left_ counts blocks still undecoded. Once it reads 0, this acquire load pairs with the
  // release below, so the decoded changes are visible without taking the lock.
  if (stored_left_.load(std::memory_order_acquire) == 0) return b.changes;
  std::lock_guard<std::mutex> lock(decode_mu_);
  if (b.changes.empty() && b.stored) {
    std::optional<std::vector<Change>> decoded;
    if (decoder_) decoded = decoder_(std::span<const uint8_t>(*b.stored->bytes));
    // The header has already answered queries about this block, so decoded changes that span other
    // counters would contradict it. There is no error to return from here, hence the abort.
    if (!decoded || decoded->empty() || decoded->front().id.counter != b.start ||
        decoded->back().ctr_end() != b.end) {
      std::fprintf(stderr, "zuvo: a stored history block no longer decodes\n");
      std::abort();
    }
    b.changes = std::move(*decoded);
    // Must come after the changes are stored: a reader that sees 0 skips the lock and reads them
    // directly.
    stored_left_.fetch_sub(1, std::memory_order_release);
  }
  return b.changes;
}

size_t OpLog::stored_blocks_left() const { return stored_left_.load(); }

// The block holding the id, or null if the peer is unknown or the counter lies outside its blocks.
// With blocks starting at 0, 50 and 120, counter 70 finds 120 as the first later start and steps
// back to 50.
const ChangesBlock* OpLog::block_of(ID id) const {
  auto it = blocks_.find(id.peer);
  if (it == blocks_.end()) return nullptr;
  const auto& blocks = it->second;
  auto b = std::upper_bound(blocks.begin(), blocks.end(), id.counter,
                            [](Counter c, const ChangesBlock& blk) { return c < blk.ctr_start(); });
  if (b == blocks.begin()) return nullptr;
  --b;
  if (id.counter >= b->ctr_end()) return nullptr;
  return &*b;
}

// First id and deps of the change holding `id`, which must lie in `b`. The header is preferred, so
// nothing is decoded; the span points into the block's own storage.
std::pair<ID, std::span<const ID>> OpLog::head_of(const ChangesBlock& b, ID id) const {
  if (b.stored) {
    const size_t i = b.stored->change_at(id.counter);
    return {ID(id.peer, b.stored->counters[i]), b.stored->deps_of(i)};
  }
  auto c = std::upper_bound(b.changes.begin(), b.changes.end(), id.counter,
                            [](Counter x, const Change& ch) { return x < ch.id.counter; });
  --c;
  return {c->id, std::span<const ID>(c->deps)};
}

// One above the highest Lamport among the frontiers, or 0 for an empty history.
Lamport OpLog::next_lamport() const {
  Lamport next = 0;
  for (const ID& id : frontiers_) {
    if (auto l = lamport_of(id)) next = std::max(next, *l + 1);
  }
  return next;
}

// The change holding the id, or null. This may decode the block, and the pointer is good only
// until the block's changes are modified.
const Change* OpLog::find_change(ID id) const {
  const ChangesBlock* b = block_of(id);
  if (!b) return nullptr;
  const std::vector<Change>& changes = changes_of(*b);
  auto c = std::upper_bound(changes.begin(), changes.end(), id.counter,
                            [](Counter x, const Change& ch) { return x < ch.id.counter; });
  --c;
  return &*c;
}

std::optional<Lamport> OpLog::lamport_of(ID id) const {
  const ChangesBlock* b = block_of(id);
  if (!b) return std::nullopt;
  return lamport_in(*b, id);
}

Lamport OpLog::lamport_in(const ChangesBlock& b, ID id) const {
  if (b.stored) {
    const size_t i = b.stored->change_at(id.counter);
    // Lamports rise by one per atom within a change: if it starts at counter 10 with Lamport 30,
    // counter 14 has 34.
    return b.stored->lamports[i] + static_cast<Lamport>(id.counter - b.stored->counters[i]);
  }
  const std::vector<Change>& changes = changes_of(b);
  auto c = std::upper_bound(changes.begin(), changes.end(), id.counter,
                            [](Counter x, const Change& ch) { return x < ch.id.counter; });
  --c;
  return c->lamport + static_cast<Lamport>(id.counter - c->id.counter);
}

// Ids not in the log are passed over. The result starts at 0, so negative timestamps never show.
int64_t OpLog::max_timestamp_of(const Frontiers& ids) const {
  int64_t ts = 0;
  for (const ID& id : ids) {
    if (const Change* c = find_change(id)) ts = std::max(ts, c->timestamp);
  }
  return ts;
}

void OpLog::advance_local(ID first, uint32_t len, std::span<const ID> deps_of_first) {
  ID last = first.inc(static_cast<Counter>(len) - 1);
  vv_.extend_to_include_end_id(last.inc(1));
  // The usual case of linear editing: the new ops follow the sole frontier, which is simply
  // replaced. Otherwise the deps leave the frontiers and the new last op joins any that remain.
  if (deps_of_first.size() == 1 && frontiers_.as_single() == deps_of_first[0]) {
    frontiers_ = Frontiers(last);
    return;
  }
  for (const ID& d : deps_of_first) frontiers_.remove(d);
  frontiers_.push(last);
}

// Stores the change, split if it is too large for a block, and consumes its contents. vv_ and
// frontiers_ are not updated here, so a caller must advance them, as add_remote_change does.
void OpLog::insert_change(Change& change, bool local, int64_t merge_interval) {
  if (change.ops.empty()) return;
  if (uint32_t est = estimate_of(change); est <= kMaxBlockSize) {
    insert_piece(change, local, merge_interval, est);
    return;
  }
  split_change(std::move(change), container_kind,
               [&](Change&& piece) { insert_piece(piece, false, 0, estimate_of(piece)); });
  change.ops.clear();
  change.deps.clear();
}

// Takes the version now; the blocks of a peer are recorded later, when that peer is first touched.
void OpLog::begin_import() { record_ = ImportRecord{vv_, frontiers_, {}}; }

void OpLog::end_import() { record_.reset(); }

// Keeps what rollback_import needs: the peer's block count and a copy of its last block. Earlier
// blocks need no copy because insert_piece only extends the last one or appends. Later calls for
// the same peer do nothing, or they would record imported state.
void OpLog::record_peer(PeerID peer) {
  auto [it, fresh] = record_->peers.try_emplace(peer);
  if (!fresh) return;
  auto b = blocks_.find(peer);
  // The entry stays at zero blocks with no copy, which makes a rollback erase the peer.
  if (b == blocks_.end() || b->second.empty()) return;
  it->second.first = b->second.size();
  changes_of(b->second.back());  // the kept copy must not depend on decoding later
  it->second.second = b->second.back();
}

void OpLog::rollback_import() {
  if (!record_) return;
  for (auto& [peer, kept] : record_->peers) {
    auto& blocks = blocks_[peer];
    // Drops the blocks appended since the record; the last of the remaining ones may have grown
    // and is then replaced by its copy.
    blocks.resize(kept.first);
    // The extended block was decoded before it grew, so the kept copy holds its changes.
    if (kept.second) blocks.back() = std::move(*kept.second);
    if (blocks.empty()) blocks_.erase(peer);
  }
  vv_ = std::move(record_->vv);
  frontiers_ = std::move(record_->frontiers);
  record_.reset();
  // The memo may hold entries for changes just removed, whose ids could return with other deps.
  vv_memo_.clear();
}

void OpLog::insert_piece(Change& change, bool local, int64_t merge_interval, uint32_t est) {
  // Has to run before blocks_ is touched, so the record shows the peer as it was.
  if (record_) record_peer(change.id.peer);
  auto& blocks = blocks_[change.id.peer];
  if (!blocks.empty() && blocks.back().ctr_end() == change.id.counter) {
    ChangesBlock& blk = blocks.back();
    // Decodes the block before it grows; its stored bytes would no longer match afterwards.
    changes_of(blk);
    Change& last = blk.changes.back();
    // A full block still accepts a lone op that extends its last op, so continued typing does not
    // open a new block.
    bool full = blk.estimate + est > kMaxBlockSize;
    bool single_merges =
        change.ops.size() == 1 && !last.ops.empty() && last.ops.back().can_merge(change.ops[0]);
    // Merged changes keep one Lamport per atom, so the Lamports must continue too.
    if (last.can_merge_right(change, local ? merge_interval : 0) &&
        last.lamport_end() == change.lamport && (!full || single_merges)) {
      for (Op& op : change.ops) {
        if (!last.ops.empty() && last.ops.back().try_merge(op)) continue;
        blk.estimate += estimate_of(op);
        last.ops.push_back(std::move(op));
      }
      change.ops.clear();
      change.deps.clear();
      // The block grows past what its stored header tells.
      blk.stored.reset();
      blk.end = last.ctr_end();
      return;
    }
    // Not mergeable but there is room: the change joins the block as a separate entry and keeps
    // its own deps, timestamp and message.
    if (!full) {
      blk.estimate += est;
      blk.end = change.ctr_end();
      blk.stored.reset();
      blk.changes.push_back(std::move(change));
      return;
    }
  }
  // Reached when the peer has no block yet, when the change does not continue the last one, or
  // when that one is full.
  ChangesBlock blk;
  blk.estimate = est;
  blk.start = change.id.counter;
  blk.end = change.ctr_end();
  blk.changes.push_back(std::move(change));
  blocks.push_back(std::move(blk));
}

void OpLog::add_remote_change(Change change) {
  // The id and deps are copied first, because insert_change empties the change.
  ID last = change.id_last();
  std::vector<ID> deps = change.deps;
  uint32_t len = change.atom_len();
  ID first = change.id;
  insert_change(change, false, 0);
  vv_.extend_to_include_end_id(last.inc(1));
  (void)len;
  (void)first;
  frontiers_.update_frontiers_on_new_change(last, Frontiers(std::span<const ID>(deps)));
}

// Adds a block from its header alone and leaves the bytes undecoded. Blocks of a peer must come in
// counter order. The history is not usable as a version until finish_load has succeeded.
Result<void, ZuvoError> OpLog::load_block(const LoadedBlockHead& head,
                                          std::shared_ptr<const std::vector<uint8_t>> bytes,
                                          uint32_t estimate) {
  const ZuvoError corrupt = ZuvoError::DecodeDataCorruptionError();
  const size_t n = head.counters.size();
  if (head.lens.size() != n || head.lamports.size() != n || head.deps.size() != n) return corrupt;
  if (!loading_) {
    // Loading starts only on an empty log; it does not merge into existing history.
    if (!blocks_.empty() || !vv_.empty()) return corrupt;
    loading_ = std::make_unique<LoadCheck>();
  }
  LoadCheck& l = *loading_;
  auto stored = std::make_shared<StoredBlock>();
  stored->bytes = std::move(bytes);
  stored->counters.assign(head.counters.begin(), head.counters.end());
  stored->lamports.assign(head.lamports.begin(), head.lamports.end());
  stored->dep_ends.reserve(n);
  const PeerID peer = head.peer;
  for (size_t i = 0; i < n; ++i) {
    const Counter counter = head.counters[i];
    const uint32_t len = head.lens[i];
    const Lamport lamport = head.lamports[i];
    // What check_change finds of a change whose operations are known to be consecutive.
    if (len == 0) return corrupt;
    if (peer == kPeerIdMax) return ZuvoError::DecodeError("a change of the reserved peer");
    if (counter < 0) return ZuvoError::DecodeError("a negative counter");
    if (static_cast<int64_t>(counter) + len > INT32_MAX)
      return ZuvoError::DecodeError("counter overflow");
    if (static_cast<uint64_t>(lamport) + len > UINT32_MAX)
      return ZuvoError::DecodeError("Lamport overflow");
    if (counter != l.have.get(peer)) return corrupt;  // a hole or an overlap
    if (l.prev_peer == peer && lamport < l.prev_end) return corrupt;
    // A dep may sit in a block that is yet to come, so it is noted now and looked up in
    // finish_load.
    for (const ID& d : head.deps[i]) {
      l.deps.push_back({d, lamport});
      l.depended.insert(d);
    }
    l.have.set_end(peer, counter + static_cast<Counter>(len));
    l.prev_end = lamport + len;
    l.prev_peer = peer;
    stored->deps.insert(stored->deps.end(), head.deps[i].begin(), head.deps[i].end());
    // Running totals: changes with 2, 0 and 3 deps give 2, 2, 5, so the deps of the third are
    // entries 2 to 4.
    stored->dep_ends.push_back(static_cast<uint32_t>(stored->deps.size()));
  }
  if (n == 0) return {};
  ChangesBlock blk;
  blk.stored = std::move(stored);
  blk.estimate = estimate;
  blk.start = head.counters.front();
  blk.end = head.counters.back() + static_cast<Counter>(head.lens.back());
  blocks_[peer].push_back(std::move(blk));
  // Makes changes_of take the lock and decode instead of returning the empty list.
  stored_left_.fetch_add(1);
  return {};
}

// Ends a load by comparing the blocks with the version and frontiers given. vv_ and frontiers_ are
// set only once all checks pass. A load without blocks is accepted if the given version is empty
// as well.
Result<void, ZuvoError> OpLog::finish_load(const VersionVector& vv, const Frontiers& frontiers) {
  const ZuvoError corrupt = ZuvoError::DecodeDataCorruptionError();
  if (!loading_) {
    if (!blocks_.empty() || !vv_.empty()) return corrupt;
    loading_ = std::make_unique<LoadCheck>();
  }
  std::unique_ptr<LoadCheck> l = std::move(loading_);
  if (!(l->have == vv)) return corrupt;
  for (const LoadCheck::DepUse& u : l->deps) {
    if (!l->have.includes_id(u.dep)) return corrupt;
    auto lp = lamport_of(u.dep);
    // A dep must have a strictly lower Lamport than its dependent, which also rules out cycles
    // that vv_of_id would walk forever.
    if (!lp || *lp >= u.lamport) return corrupt;
  }
  // The frontiers are the peers' last ops that no change depends on.
  std::vector<ID> tips;
  // `end` is exclusive: a peer at 8 has counter 7 as its last op.
  for (const auto& [peer, end] : l->have)
    if (end > 0 && !l->depended.count(ID(peer, end - 1))) tips.push_back(ID(peer, end - 1));
  Frontiers computed{std::span<const ID>(tips)};
  if (!(computed == frontiers)) return corrupt;
  vv_ = std::move(l->have);
  frontiers_ = std::move(computed);
  vv_memo_.clear();
  return {};
}

// Takes over the other log's history but keeps this log's container_kind and pending. The decoder
// comes along because the stored blocks need it.
void OpLog::adopt_history(OpLog&& other) {
  blocks_ = std::move(other.blocks_);
  other.blocks_.clear();
  decoder_ = std::move(other.decoder_);
  stored_left_.store(other.stored_left_.exchange(0));
  vv_ = std::move(other.vv_);
  frontiers_ = std::move(other.frontiers_);
  vv_memo_.clear();
}

// Forgets the history, pending changes and any load under way; decoder_ and container_kind stay.
void OpLog::clear() {
  blocks_.clear();
  stored_left_.store(0);
  vv_ = VersionVector();
  frontiers_ = Frontiers();
  pending.clear();
  vv_memo_.clear();
  loading_.reset();
}

// Copies of the peer's changes within [from, to), cut at the borders. A change over 10 to 20 asked
// for with 14 to 30 yields slice(4, 10).
std::vector<Change> OpLog::changes_in(PeerID peer, Counter from, Counter to) const {
  std::vector<Change> out;
  auto it = blocks_.find(peer);
  if (it == blocks_.end() || from >= to) return out;
  for (const ChangesBlock& blk : it->second) {
    // Tested on the block's bounds, so blocks outside the range are not decoded.
    if (blk.ctr_end() <= from || blk.ctr_start() >= to) continue;
    for (const Change& c : changes_of(blk)) {
      Counter s = c.id.counter, e = c.ctr_end();
      if (e <= from || s >= to) continue;
      uint32_t a = static_cast<uint32_t>(std::max(s, from) - s);
      uint32_t b = static_cast<uint32_t>(std::min(e, to) - s);
      out.push_back(a == 0 && b == c.atom_len() ? c : c.slice(a, b));
    }
  }
  return out;
}

// Pointers to all changes, sorted so that a change follows its deps, whose Lamports are lower. The
// peer breaks ties, giving the same order whatever the map's order. It decodes the whole history,
// and the pointers last until the log changes.
std::vector<const Change*> OpLog::all_changes_causal() const {
  std::vector<const Change*> out;
  for (const auto& [peer, blocks] : blocks_)
    for (const ChangesBlock& blk : blocks)
      for (const Change& c : changes_of(blk)) out.push_back(&c);
  std::sort(out.begin(), out.end(), [](const Change* a, const Change* b) {
    return a->lamport != b->lamport ? a->lamport < b->lamport : a->id.peer < b->id.peer;
  });
  return out;
}

size_t OpLog::change_count() const {
  size_t n = 0;
  for (const auto& [peer, blocks] : blocks_)
    for (const ChangesBlock& blk : blocks)
      n += blk.stored ? blk.stored->counters.size() : blk.changes.size();
  return n;
}

// All that the id depends on, itself included. The memo holds, per change start, what lies before
// that start, so ids within one change share an entry.
VersionVector OpLog::vv_of_id(ID id) const {
  const ChangesBlock* blk = block_of(id);
  // An id not in the log yields its own peer's counters up to it and nothing of its deps.
  if (!blk) {
    VersionVector v;
    v.extend_to_include_end_id(id.inc(1));
    return v;
  }
  // Memoised per change start; iterative so that long chains of changes cannot overflow the
  // stack. Only the changes' first ids and deps are read, which stored blocks answer from their
  // headers.
  struct Node {
    ID start;
    std::span<const ID> deps;
  };
  auto node_of = [&](ID at) -> std::optional<Node> {
    const ChangesBlock* b = block_of(at);
    if (!b) return std::nullopt;
    auto [start, deps] = head_of(*b, at);
    return Node{start, deps};
  };
  const Node first = *node_of(id);
  std::vector<Node> stack{first};
  while (!stack.empty()) {
    // Copied, because push_back below may move the stack's storage.
    const Node top = stack.back();
    // A change can be pushed by several dependents; later copies are dropped here.
    if (vv_memo_.count(top.start)) {
      stack.pop_back();
      continue;
    }
    bool ready = true;
    for (const ID& d : top.deps) {
      auto dn = node_of(d);
      if (dn && !vv_memo_.count(dn->start)) {
        stack.push_back(*dn);
        ready = false;
      }
    }
    // The node stays on the stack and is looked at again once its deps are memoised.
    if (!ready) continue;
    VersionVector v;
    for (const ID& d : top.deps) {
      if (auto dn = node_of(d)) v.merge(vv_memo_.at(dn->start));
      // The memo of a dep stops at the start of its change, so the atoms up to the dep itself are
      // added. If P's change starts at 10 and depends on Q's counter 4, its entry is Q: 5, P: 10;
      // for P's counter 12 the result then has P: 13.
      v.extend_to_include_end_id(d.inc(1));
    }
    v.extend_to_include_end_id(top.start);
    vv_memo_.emplace(top.start, std::move(v));
    stack.pop_back();
  }
  VersionVector v = vv_memo_.at(first.start);
  v.extend_to_include_end_id(id.inc(1));
  return v;
}

// The union over the deps; no deps give an empty vector.
VersionVector OpLog::vv_of_deps(const std::vector<ID>& deps) const {
  VersionVector v;
  for (const ID& d : deps) v.merge(vv_of_id(d));
  return v;
}

}  // namespace zuvo::oplog
