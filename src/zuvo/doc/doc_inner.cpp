/*
 * Ties a document's operation log, container registry, container states and open transaction
 * together. A local edit changes the state first and then grows the open transaction, which commit
 * writes to the log as one Change. Snapshot loads, imports and exports run inside barrier, which
 * commits the open transaction before and opens a new one after. A container's state may be
 * missing at first; it is then made on first use from encoded bytes or by replaying the history.
 * Locks are taken in the order transaction, log, state, registry.
 */
#include "doc/doc_inner.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <tuple>

#include "state/text_builder.h"

namespace zuvo::internal {

namespace {

// Every document (detached containers included) draws a peer, so this asks the kernel once
// instead of opening a random device each time.
PeerID random_peer() {
  // A draw that equals kPeerIdMax is thrown away and repeated, because set_peer refuses that value
  // as a peer.
  for (;;) {
    PeerID p = 0;
    // A failed or short read falls back to random_device: one draw is shifted up by 32 bits and a
    // second one fills the low bits.
    if (getrandom(&p, sizeof p, 0) != static_cast<ssize_t>(sizeof p)) {
      std::random_device rd;
      p = (static_cast<PeerID>(rd()) << 32) ^ rd();
    }
    if (p != kPeerIdMax) return p;
  }
}

// Seconds since the epoch, rounded to the nearest: 1499 ms gives 1999 / 1000 = 1, while 1500 ms
// gives 2000 / 1000 = 2.
int64_t now_seconds() {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return (ms + 500) / 1000;
}

// Text containers that were empty when an import began. Their imported edits go to a builder,
// which is installed into the state once, when the import is done with it or before anything
// else (a style op, a merge) needs the state.
class FreshTexts {
 public:
  explicit FreshTexts(DocInner& doc) : doc_(doc) {}

  // The builder of a text container whose state is empty (or already being built); null for any
  // other container.
  TextBuilder* builder(uint32_t container) {
    // The state stays empty while a builder collects its edits, so an existing builder is looked
    // for before the state is examined.
    auto it = builders_.find(container);
    if (it != builders_.end()) return &it->second;
    ContainerStateBox& box = doc_.state(container);
    if (!box.text || box.text->len_entity() != 0) return nullptr;
    // Pointers to elements of an unordered_map survive later insertions, so the import loop can
    // keep this one from op to op. It ends when install erases the element.
    return &builders_[container];
  }
  // Moves the collected edits into the state and forgets the builder. Without a builder it does
  // nothing, so callers need not check first. Afterwards the state is no longer empty if text was
  // left in it, and builder then returns null for the container.
  void install(uint32_t container) {
    auto it = builders_.find(container);
    if (it == builders_.end()) return;
    it->second.install(*doc_.state(container).text);
    builders_.erase(it);
  }
  void install_all() {
    for (auto& [container, b] : builders_) b.install(*doc_.state(container).text);
    builders_.clear();
  }

  // Insertions and deletions; anything else is applied to the state itself.
  static bool is_plain_edit(const Op& op) {
    return std::holds_alternative<TextInsert>(op.content) ||
           std::holds_alternative<ListDelete>(op.content);
  }
  // A plain edit, with the checks and errors of applying it to the state.
  static Result<void, ZuvoError> apply(TextBuilder& b, const Op& op, IdFull id) {
    if (const auto* t = std::get_if<TextInsert>(&op.content))
      return b.insert(t->pos, t->slice, t->unicode_len, id);
    const auto& d = std::get<ListDelete>(op.content);
    int64_t start = d.start_pos(), n = d.len();
    // A negative start has to be refused before the cast below, which would turn it into a huge
    // unsigned position.
    if (start < 0) return ZuvoError::OutOfBound(0, b.len(), "Position: delete");
    return b.erase(static_cast<uint32_t>(start), static_cast<uint32_t>(n));
  }

 private:
  DocInner& doc_;
  std::unordered_map<uint32_t, TextBuilder> builders_;
};

}  // namespace

DocInner::DocInner() : peer_(random_peer()) {
  // The log asks for container kinds through this callback because the registry lives here. The
  // callback takes the registry lock itself, and an index beyond the registry reads as Map.
  oplog_.container_kind = [this](ContainerIdx idx) {
    RankedGuard g(registry_mu_);
    return idx < containers_.size() ? containers_[idx].id.container_type().kind()
                                    : ContainerKind::Map;
  };
}

DocInner::~DocInner() {
  // Dropping the document commits its open transaction first.
  if (txn_ && !txn_->ops.empty()) commit({}, false, false);
}

StyleConfigMap DocInner::style_config() const {
  RankedGuard g(registry_mu_);
  return style_config_;
}

void DocInner::set_style_config(StyleConfigMap c) {
  content_may_change();
  RankedGuard g(registry_mu_);
  style_config_ = std::move(c);
}

// ---- transactions ----

void DocInner::open_txn_locked() {
  // A detached document without detached editing gets no transaction, so callers test txn_ after
  // this call. The transaction lock must already be held.
  if (detached && !detached_editing) return;
  RankedGuard o(oplog_mu_);
  Transaction t;
  t.peer = peer_.load();
  t.start_counter = t.next_counter = oplog_.next_id(t.peer).counter;
  const Frontiers& f = oplog_.frontiers();
  // Takes over the vectors that commit emptied and kept, so that their capacity is used again.
  t.frontiers.swap(spare_deps_);
  t.ops.swap(spare_ops_);
  t.ops.clear();
  t.frontiers.assign(f.begin(), f.end());
  // The hint left by the last commit saves two questions to the log. Loading and importing reset
  // it, because changes that arrive from outside can raise the next lamport and bring later
  // timestamps.
  if (next_txn_hint_) {
    t.start_lamport = t.next_lamport = next_txn_hint_->lamport;
    t.latest_dep_timestamp = next_txn_hint_->timestamp;
  } else {
    t.start_lamport = t.next_lamport = oplog_.next_lamport();
    t.latest_dep_timestamp = oplog_.max_timestamp_of(f);
  }
  txn_ = std::move(t);
}

void DocInner::start_auto_commit() {
  RankedGuard t(txn_mu_);
  auto_commit = true;
  if (!txn_) open_txn_locked();
}

namespace {
// Commits with the transaction lock held. Returns the options of an empty transaction.
}

// Takes the open transaction out of txn_, lets the given options override those already set, and
// writes the ops to the log as one Change. An empty transaction writes nothing, and its options
// pass to the next transaction only with keep_options. A new transaction is opened only when renew
// is set and auto-commit is on.
void DocInner::commit(const CommitOptions& opts, bool renew, bool keep_options) {
  RankedGuard t(txn_mu_);
  std::optional<CommitOptions> kept;
  if (txn_) {
    Transaction tx = std::move(*txn_);
    txn_.reset();
    if (opts.origin) tx.options.origin = opts.origin;
    if (opts.message) tx.options.message = opts.message;
    if (opts.timestamp) tx.options.timestamp = opts.timestamp;
    if (tx.ops.empty()) {
      kept = tx.options;
    } else {
      Change c;
      c.id = ID(tx.peer, tx.start_counter);
      c.lamport = tx.start_lamport;
      c.deps.swap(tx.frontiers);
      c.message = tx.options.message;
      int64_t ts =
          tx.options.timestamp ? *tx.options.timestamp : (record_timestamp ? now_seconds() : 0);
      // A change is never dated before its dependencies: with ts 100 and latest_dep_timestamp 250
      // it gets 250. When timestamps are neither given nor recorded, ts is 0 and the dependencies'
      // value decides.
      c.timestamp = std::max(ts, tx.latest_dep_timestamp);
      c.ops.swap(tx.ops);
      PeerID peer = c.id.peer;
      RankedGuard o(oplog_mu_);
      // Readers decoding a loaded container check it against the log under the state lock.
      RankedGuard s(state_mu_);
      oplog_.insert_change(c, true, merge_interval);
      // The next transaction starts where this one ended, so its lamport is already known. The
      // timestamp is read back from the log after the insert.
      next_txn_hint_ = NextTxnHint{tx.next_lamport, oplog_.last_timestamp(peer)};
      c.ops.clear();
      c.deps.clear();
      spare_ops_.swap(c.ops);
      spare_deps_.swap(c.deps);
    }
    in_txn_ = false;
  }
  if (renew && auto_commit) {
    open_txn_locked();
    if (keep_options && kept && txn_) txn_->options = *kept;
  }
}

// Runs f with no transaction open and without holding the transaction lock, so f takes the log and
// state locks itself. Afterwards a transaction is opened only under auto-commit; otherwise the
// committed one has no successor.
void DocInner::barrier(const std::function<void()>& f) {
  // Keep an empty transaction's options across the barrier.
  std::optional<CommitOptions> kept;
  {
    RankedGuard t(txn_mu_);
    // Only an empty transaction has options worth saving here: with ops present, commit puts them
    // into the change.
    if (txn_ && txn_->ops.empty()) kept = txn_->options;
  }
  commit({}, false, false);
  f();
  RankedGuard t(txn_mu_);
  if (auto_commit && !txn_) {
    open_txn_locked();
    if (kept && txn_) txn_->options = *kept;
  }
}

Result<void, ZuvoError> DocInner::set_peer(PeerID peer) {
  if (peer == kPeerIdMax) return ZuvoError::InvalidPeerID();
  if (auto_commit) {
    bool pending;
    {
      RankedGuard t(txn_mu_);
      // in_txn_ turns true with the first applied op, so while it is false there is nothing to
      // commit under the old peer.
      pending = in_txn_;
      if (!pending) {
        peer_ = peer;
        if (txn_) {
          // A transaction stores its peer and that peer's next counter when it opens, so it has to
          // be opened again to take up the new ones.
          txn_.reset();
          open_txn_locked();
        }
        return {};
      }
    }
    // Uncommitted ops are committed under the old peer; the renewed transaction uses the new.
    commit({}, false, false);
    peer_ = peer;
    start_auto_commit();
    return {};
  }
  RankedGuard t(txn_mu_);
  // Without auto-commit nothing is committed on the caller's behalf: ops made under the old peer
  // make the call fail.
  if (in_txn_) return ZuvoError::TransactionError("Cannot change peer id during transaction");
  peer_ = peer;
  if (txn_) {
    txn_.reset();
    open_txn_locked();
  }
  return {};
}

VersionVector DocInner::vv() {
  RankedGuard o(oplog_mu_);
  return oplog_.vv();
}

Frontiers DocInner::frontiers() {
  RankedGuard o(oplog_mu_);
  return oplog_.frontiers();
}

bool DocInner::has_pending() {
  RankedGuard o(oplog_mu_);
  return !oplog_.pending.empty();
}

ID DocInner::next_id(PeerID peer) {
  RankedGuard o(oplog_mu_);
  return oplog_.next_id(peer);
}

// ---- registry ----

uint32_t DocInner::register_container(const ContainerID& id, int64_t parent) {
  RankedGuard g(registry_mu_);
  return register_locked(id, parent);
}

// Gives a container its parent the first time one is known; roots and containers that have a
// parent are left alone. The depth is the parent's plus one at this moment and is not passed on to
// children linked earlier, so parents should be linked before their children. Needs the registry
// lock.
void DocInner::link_registered_locked(uint32_t idx, int64_t parent) {
  ContainerInfo& info = containers_[idx];
  if (parent >= 0 && info.parent < 0 && !info.id.is_root()) {
    if (registry_undo_) registry_undo_->push_back({idx, info.parent, info.depth});
    info.parent = parent;
    info.depth = containers_[parent].depth + 1;
  }
}

// Finds or adds a container and returns its position in containers_. Ops and states_ refer to
// containers by this position, so entries are appended and not reordered. A parent of -1 means not
// known yet, and a later call with the parent fills it in. A parent that is given must already be
// registered.
uint32_t DocInner::register_locked(const ContainerID& id, int64_t parent) {
  if (auto found = container_index_.find(id, registered_id())) {
    link_registered_locked(*found, parent);
    return *found;
  }
  uint32_t idx = static_cast<uint32_t>(containers_.size());
  ContainerInfo info;
  info.id = id;
  if (parent >= 0 && !id.is_root()) {
    info.parent = parent;
    info.depth = containers_[parent].depth + 1;
  }
  containers_.push_back(std::move(info));
  container_index_.insert(id, idx);
  return idx;
}

namespace {

// The sort in group_created_children and the binary search in find_created both order by this key;
// the search works only while they agree.
auto created_key(PeerID peer, Counter counter, ContainerType type) {
  return std::make_tuple(peer, counter, type);
}

}  // namespace

// Children lie in created_ grouped by the container that created them: those of container 3 run
// from created_begin_[3] up to created_begin_[4], sorted by key. Roots, and containers registered
// after the grouping, have no slice here and give null.
const DocInner::CreatedChild* DocInner::find_created(const ContainerID& child,
                                                     uint32_t container) const {
  if (child.is_root() || static_cast<size_t>(container) + 1 >= created_begin_.size())
    return nullptr;
  const auto key = created_key(child.peer(), child.counter(), child.container_type());
  auto first = created_.begin() + created_begin_[container];
  auto last = created_.begin() + created_begin_[container + 1];
  auto it = std::lower_bound(first, last, key, [](const CreatedChild& c, const auto& k) {
    return created_key(c.peer, c.counter, c.type) < k;
  });
  if (it == last || created_key(it->peer, it->counter, it->type) != key) return nullptr;
  return &*it;
}

// Tries the grouped table first, which needs no registry lock. An id it does not hold goes through
// the registry, and if new it is added there without a parent.
uint32_t DocInner::child_index(const ContainerID& id, uint32_t holder) {
  if (const CreatedChild* c = find_created(id, holder)) return c->index;
  return register_container(id, -1);
}

// Builds the table that find_created searches, by counting. For three containers with
// created_under {-1, 0, 0} the counts are {0, 2, 0, 0} and the running sums {0, 2, 2, 2}:
// container 0 owns slots 0 and 1, the other two own nothing. Needs one element per registered
// container at most.
void DocInner::group_created_children(const std::vector<int64_t>& created_under) {
  RankedGuard g(registry_mu_);
  created_begin_.assign(containers_.size() + 1, 0);
  for (int64_t parent : created_under)
    if (parent >= 0) ++created_begin_[parent + 1];
  for (size_t i = 1; i < created_begin_.size(); ++i) created_begin_[i] += created_begin_[i - 1];
  created_.assign(created_begin_.back(), CreatedChild{});
  // Write positions are a copy, since created_begin_ must keep the starts of the groups for later
  // lookups.
  std::vector<uint32_t> next(created_begin_.begin(), created_begin_.end() - 1);
  for (size_t idx = 0; idx < created_under.size(); ++idx) {
    if (created_under[idx] < 0) continue;
    const ContainerID& id = containers_[idx].id;
    created_[next[created_under[idx]]++] = {id.peer(), id.counter(), id.container_type(),
                                            static_cast<uint32_t>(idx)};
  }
  // Each group is sorted on its own; the order of the groups already follows the container index.
  for (size_t i = 0; i + 1 < created_begin_.size(); ++i)
    std::sort(created_.begin() + created_begin_[i], created_.begin() + created_begin_[i + 1],
              [](const CreatedChild& a, const CreatedChild& b) {
                return created_key(a.peer, a.counter, a.type) <
                       created_key(b.peer, b.counter, b.type);
              });
}

std::optional<uint32_t> DocInner::find_container(const ContainerID& id) const {
  RankedGuard g(registry_mu_);
  return container_index_.find(id, registered_id());
}

// Returns a copy, so the caller does not depend on containers_ staying in place after the lock is
// released. The index is not checked and must come from the registry.
ContainerID DocInner::container_id(uint32_t idx) const {
  RankedGuard g(registry_mu_);
  return containers_[idx].id;
}

ContainerType DocInner::container_type(uint32_t idx) const {
  RankedGuard g(registry_mu_);
  return containers_[idx].id.container_type();
}

// Climbs from the container to its root and answers false at the first removed one on the way, so
// removing a container also covers what is nested in it. A chain that ends without a root, because
// a parent is not known, counts as alive.
bool DocInner::is_alive(uint32_t idx) const {
  RankedGuard g(registry_mu_);
  // Parents from damaged input may form a cycle; a walk longer than the registry is one.
  size_t steps = 0;
  for (int64_t i = idx; i >= 0 && steps <= containers_.size(); ++steps) {
    const ContainerInfo& info = containers_[i];
    if (info.id.is_root()) return true;
    if (info.removed) return false;
    i = info.parent;
  }
  return true;
}

// Returns a container's state and makes it on first use: from its encoded bytes, else from the
// history, else as an empty one of its kind. Kinds other than map, list and text get a box with no
// state inside, which is why users of a box test its pointers.
ContainerStateBox& DocInner::state(uint32_t idx) {
  // The boxes are held by pointer, so growing the vector leaves references to other boxes valid.
  if (states_.size() <= idx) states_.resize(idx + 1);
  if (!states_[idx] && has_encoded_state(idx)) decode_encoded_state(idx);
  if (!states_[idx] && from_history(idx)) build_states_from_history();
  // Taken only after the two steps above, since both can grow states_ and would leave an earlier
  // reference dangling.
  auto& box = states_[idx];
  if (!box) {
    box = std::make_unique<ContainerStateBox>();
    box->type = container_type(idx);
    switch (box->type.kind()) {
      case ContainerKind::Map:
        box->map = std::make_unique<MapState>();
        break;
      case ContainerKind::List:
        box->list = std::make_unique<ListState>();
        break;
      case ContainerKind::Text:
        box->text = std::make_unique<TextState>();
        break;
      default:
        break;
    }
  }
  return *box;
}

// Visits the entries of a map that is still encoded, without building its state. False means that
// the caller has to use the state instead. The last map read stays in peeked_: visits to A, A, B,
// A read A, reuse it, read B, and then return false for A, because a map is read this way only
// once.
bool DocInner::visit_encoded_map(uint32_t idx, const EncodedMapVisitor& f) {
  if (idx < states_.size() && states_[idx]) return false;
  if (!has_encoded_state(idx) || encoded_source_.map_reader == nullptr) return false;
  // `f` runs under the state lock, so it cannot read the document (and change the entries).
  if (peeked_map_ != idx) {
    // read_encoded_map turns down what is not a map.
    if (peeked_before_.size() <= idx) peeked_before_.resize(encoded_states_.size(), false);
    if (peeked_before_[idx]) return false;
    peeked_before_[idx] = true;
    // Reading overwrites peeked_, so no map may be named as its owner until the read has
    // succeeded. A failed read is not tried again, as peeked_before_ is already set.
    peeked_map_ = kNoMap;
    peeked_.memo = {};
    if (!read_encoded_map(idx, peeked_)) return false;
    peeked_map_ = idx;
  }
  for (const auto& [k, v] : peeked_.live) f(k, v);
  return true;
}

// Fills the caller's scratch from an encoded map and checks first that the container is a map;
// anything else returns false with an empty result.
bool DocInner::read_encoded_map(uint32_t idx, EncodedMapScratch& scratch) {
  scratch.live.clear();
  if (container_type(idx).kind() != ContainerKind::Map) return false;
  return read_encoded_map_of_map(idx, scratch);
}

// Does not check the container's kind, so the caller must know that it is a map. A container that
// already has a state is turned down, since its encoded entry is no longer what counts.
bool DocInner::read_encoded_map_of_map(uint32_t idx, EncodedMapScratch& scratch) const {
  scratch.live.clear();
  if (idx < states_.size() && states_[idx]) return false;
  if (!has_encoded_state(idx) || encoded_source_.map_reader == nullptr) return false;
  if (!encoded_source_.map_reader(*this, idx, encoded_states_[idx], scratch)) {
    // The reader may have stopped halfway; its partial entries must not be taken for the map.
    scratch.live.clear();
    return false;
  }
  return true;
}

// Drops a state in each form it can have: the box, the mark that the history has to build it, the
// peeked entries and the encoded bytes. A following call to state then starts from an empty box.
// Both counters must match their tables, because reaching zero releases them.
void DocInner::reset_state(uint32_t idx) {
  if (idx < states_.size()) states_[idx].reset();
  if (from_history(idx)) {
    from_history_[idx] = false;
    if (--from_history_left_ == 0) from_history_ = {};
  }
  if (idx == peeked_map_) {
    peeked_map_ = kNoMap;
    peeked_.live.clear();
  }
  if (has_encoded_state(idx)) {
    encoded_states_[idx] = ByteView();
    if (--encoded_left_ == 0) drop_encoded_states();
  }
}

// Resetting encoded_source_ also gives up this document's hold on the encoded bytes, so no view
// into them may be used afterwards unless its user keeps the owner alive.
void DocInner::drop_encoded_states() {
  encoded_states_.clear();
  encoded_states_.shrink_to_fit();
  placed_by_table_.clear();
  placed_by_table_.shrink_to_fit();
  encoded_left_ = 0;
  peeked_map_ = kNoMap;
  peeked_.live.clear();
  peeked_before_.clear();
  peeked_before_.shrink_to_fit();
  encoded_source_ = {};
}

void DocInner::decode_encoded_state(uint32_t idx) {
  // The view is copied out because reset_state below clears the slot.
  const ByteView entry = encoded_states_[idx];
  auto decoded = encoded_source_.decoder(*this, idx, entry);
  // Keep the bytes alive until the decoder is done with them.
  std::shared_ptr<const void> owner = encoded_source_.owner;
  // Has to come before the new box is stored, since it empties the slot in states_. If this was
  // the last encoded entry, it also drops the whole source.
  reset_state(idx);
  if (decoded) {
    (*decoded)->type = container_type(idx);
    states_[idx] = std::move(*decoded);
    return;
  }
  // Damaged input that passed the checksums: the history holds the same content.
  (void)rebuild_states({idx});
}

// Builds all waiting containers together: rebuild_states walks the whole history however many
// containers it is asked for, so one by one would repeat that walk each time.
void DocInner::build_states_from_history() {
  std::unordered_set<uint32_t> pending;
  for (uint32_t i = 0; i < from_history_.size(); ++i)
    if (from_history_[i]) pending.insert(i);
  // The marks go before the replay starts. Replaying calls state for these same containers, which
  // would otherwise lead straight back here.
  from_history_ = {};
  from_history_left_ = 0;
  (void)rebuild_states(pending);
}

// Makes sure that the given containers have real states where encoded bytes or history still stand
// in for them. One hit in the history marks is enough to stop looking, since that build covers all
// marked containers. The encoded count is tested again for each container because decoding the
// last entry drops the tables.
void DocInner::decode_encoded_states_of(std::span<const uint32_t> containers) {
  if (from_history_left_ > 0) {
    for (uint32_t c : containers)
      if (from_history(c)) {
        build_states_from_history();
        break;
      }
  }
  for (uint32_t c : containers) {
    if (encoded_left_ == 0) return;
    if (has_encoded_state(c) && (c >= states_.size() || !states_[c])) (void)state(c);
  }
}

// Marks only the container itself. Those nested in it need no mark, because is_alive meets this
// one on the way up.
void DocInner::mark_removed(const ZuvoValue& v) {
  if (const ContainerID* cid = v.as_container()) {
    if (auto idx = find_container(*cid)) {
      RankedGuard g(registry_mu_);
      containers_[*idx].removed = true;
    }
  }
}

// Registers the containers that an op's values name, with the op's own container as parent, and
// clears their removed mark. During an import this happens before the op is applied or merged, so
// the marks are provisional until recompute_removed runs.
void DocInner::register_children(const Op& op) {
  auto reg = [&](const ZuvoValue& v) {
    if (const ContainerID* cid = v.as_container()) {
      uint32_t idx = register_container(*cid, op.container);
      RankedGuard g(registry_mu_);
      containers_[idx].removed = false;
    }
  };
  if (auto* m = std::get_if<MapSet>(&op.content)) {
    if (m->value) reg(*m->value);
  } else if (auto* l = std::get_if<ListInsert>(&op.content)) {
    for (const ZuvoValue& v : l->values) reg(v);
  }
}

// Works the removed marks out anew from what the states hold: a container that is not a root is
// removed exactly when nothing holds it. States not yet built are not forced into being; the two
// loops further down answer for their children from the parent links.
void DocInner::recompute_removed() {
  std::vector<bool> held(containers_.size(), false);
  auto hold = [&](const ZuvoValue& v) {
    if (const ContainerID* cid = v.as_container())
      if (auto idx = find_container(*cid)) held[*idx] = true;
  };
  // Only finished boxes are read here. A child that sits in a map entry or list element is held;
  // an entry without a value holds nothing.
  for (auto& box : states_) {
    if (!box) continue;
    if (box->map)
      for (auto& [k, e] : box->map->entries)
        if (e.value) hold(*e.value);
    if (box->list) box->list->tree.for_each([&](const ListElem& el) { hold(el.value); });
  }
  RankedGuard g(registry_mu_);
  if (encoded_left_ > 0) {
    // A container whose entry is still encoded holds what the table placed under it.
    for (size_t i = 0; i < containers_.size() && i < held.size(); ++i) {
      const int64_t p = containers_[i].parent;
      if (p >= 0 && i < placed_by_table_.size() && placed_by_table_[i] &&
          has_encoded_state(static_cast<uint32_t>(p)))
        held[i] = true;
    }
  }
  if (from_history_left_ > 0) {
    // One whose state the history has not built yet holds what its ops placed under it.
    for (size_t i = 0; i < containers_.size() && i < held.size(); ++i) {
      const int64_t p = containers_[i].parent;
      if (p >= 0 && from_history(static_cast<uint32_t>(p))) held[i] = true;
    }
  }
  // Containers beyond held were not there when it was sized, so they keep their marks.
  for (size_t i = 0; i < containers_.size() && i < held.size(); ++i)
    if (!containers_[i].id.is_root()) containers_[i].removed = !held[i];
}

// ---- edits ----

namespace {

// Moves the document's content version on now and again when it goes: a reader that saw the
// version move while it read knows that it read during the change.
class ContentChange {
 public:
  explicit ContentChange(DocInner& doc) : doc_(doc) { doc_.content_may_change(); }
  ~ContentChange() { doc_.content_may_change(); }
  ContentChange(const ContentChange&) = delete;
  ContentChange& operator=(const ContentChange&) = delete;

 private:
  DocInner& doc_;
};

}  // namespace

// One counter serves the whole process, so versions taken by different documents differ as well.
uint64_t DocInner::next_content_version() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Runs f with the transaction, log and state locks held, after making sure that a transaction is
// open and the container is alive. Errors from f are passed on as they are.
Result<void, ZuvoError> DocInner::edit(uint32_t container, const EditFn& f) {
  ContentChange changing(*this);
  RankedGuard t(txn_mu_);
  if (!txn_) {
    if (detached && !detached_editing) return ZuvoError::AutoCommitNotStarted();
    // Editing a document that has no transaction turns auto-commit on, so a later commit with
    // renew opens the next one.
    auto_commit = true;
    open_txn_locked();
    if (!txn_) return ZuvoError::AutoCommitNotStarted();
  }
  RankedGuard o(oplog_mu_);
  RankedGuard s(state_mu_);
  if (!is_alive(container)) return ZuvoError::ContainerDeleted(container_id(container));
  return f(*this);
}

// Applies one op to the state and records it in the open transaction, which must exist, as edit
// ensures. The state comes first: if it refuses the op, the log's version, the transaction and its
// counters are untouched.
Result<void, ZuvoError> DocInner::apply_local_op(uint32_t container, OpContent content) {
  Transaction& tx = *txn_;
  Op op{tx.next_counter, container, std::move(content)};
  uint32_t len = op.atom_len();
  // An op without atoms takes no counter and is dropped without an error.
  if (len == 0) return {};
  IdFull id(tx.peer, op.counter, tx.next_lamport);
  ZUVO_TRY(apply_to_state(op, id));
  // Follows the apply step, so a refused op registers nothing. It also clears the removed mark of
  // a child that the op has just put in place.
  register_children(op);
  in_txn_ = true;
  if (tx.ops.empty()) {
    oplog_.advance_local(id.id(), len, tx.frontiers);
  } else {
    // Only the first op depends on the heads the transaction began with. Each later one follows
    // the op before it: at next_counter 8 it depends on counter 7.
    ID prev(tx.peer, tx.next_counter - 1);
    oplog_.advance_local(id.id(), len, std::span<const ID>(&prev, 1));
  }
  // When try_merge succeeds the op has become part of the last one, so it must not be added a
  // second time.
  if (tx.ops.empty() || !tx.ops.back().try_merge(op)) tx.ops.push_back(std::move(op));
  // Counter and lamport move by atoms, not by ops: from counter 5 and lamport 9, an insertion of 3
  // atoms leads to 8 and 12.
  tx.next_counter += static_cast<Counter>(len);
  tx.next_lamport += len;
  return {};
}

// Applies an op to its container's state, for local edits, imports and rebuilds alike. Imported
// ops can name a container of another kind, so the matching state pointer is tested before each
// use and a mismatch is returned as an error.
Result<void, ZuvoError> DocInner::apply_to_state(const Op& op, IdFull id) {
  if (op.container >= containers_.size()) return ZuvoError::DecodeError("unknown container");
  ContainerStateBox& box = state(op.container);
  auto wrong = [&]() {
    return ZuvoError::DecodeError("an op does not fit its container " +
                                  container_id(op.container).to_string());
  };
  if (auto* m = std::get_if<MapSet>(&op.content)) {
    if (!box.map) return wrong();
    std::optional<ZuvoValue> old;
    // The old value is copied because the write below may replace it.
    if (const ZuvoValue* v = box.map->get(m->key)) old = *v;
    if (box.map->apply(m->key, m->value, id.idlp())) {
      // The old child is marked only if the write took effect, and not when the key is set to the
      // same container again.
      if (old && old->is_container() && !(m->value && *m->value == *old)) mark_removed(*old);
    }
    return {};
  }
  if (auto* l = std::get_if<ListInsert>(&op.content)) {
    if (!box.list) return wrong();
    if (l->pos > box.list->len())
      return ZuvoError::OutOfBound(l->pos, box.list->len(), "Position: list insert");
    box.list->insert(l->pos, l->values, id);
    return {};
  }
  if (auto* t = std::get_if<TextInsert>(&op.content)) {
    if (!box.text) return wrong();
    return box.text->insert_text(t->pos, t->slice.view(), id);
  }
  if (auto* d = std::get_if<ListDelete>(&op.content)) {
    int64_t start = d->start_pos(), n = d->len();
    if (box.list) {
      // The sum is taken in 64 bits, so it cannot wrap as a 32-bit one could. In a list of 5,
      // start 3 with length 3 gives 6 and is refused.
      if (start < 0 || start + n > box.list->len())
        return ZuvoError::OutOfBound(static_cast<uint64_t>(std::max<int64_t>(0, start + n)),
                                     box.list->len(), "Position: list delete");
      std::vector<ZuvoValue> removed;
      // The erased values are collected because some may be containers, which now have to be
      // marked as removed.
      box.list->erase(static_cast<uint32_t>(start), static_cast<uint32_t>(n), &removed);
      for (const ZuvoValue& v : removed) mark_removed(v);
      return {};
    }
    if (box.text) {
      if (start < 0) return ZuvoError::OutOfBound(0, box.text->len_entity(), "Position: delete");
      return box.text->delete_range(static_cast<uint32_t>(start), static_cast<uint32_t>(n));
    }
    return wrong();
  }
  if (auto* s = std::get_if<StyleStart>(&op.content)) {
    if (!box.text) return wrong();
    return box.text->style_start(s->start, s->end, StyleRec{id, s->key, s->value, s->info});
  }
  if (std::holds_alternative<StyleEnd>(op.content)) {
    if (!box.text) return wrong();
    return box.text->style_end(id.id());
  }
  return {};  // carried kinds
}

// ---- reads ----

ZuvoValue DocInner::value_of(uint32_t idx, bool deep) {
  std::vector<uint32_t> path;
  return value_of(idx, deep, path);
}

// path holds the containers from the outermost down to this one. Each call adds its own index and
// leaves it there for the caller to take off, so a container held by two siblings is still read in
// full in both places.
ZuvoValue DocInner::value_of(uint32_t idx, bool deep, std::vector<uint32_t>& path) {
  ContainerStateBox& box = state(idx);
  path.push_back(idx);
  auto child = [&](const ZuvoValue& v) -> ZuvoValue {
    // A shallow read leaves child containers as their ids.
    if (!deep) return v;
    if (const ContainerID* cid = v.as_container()) {
      auto ci = find_container(*cid);
      // Damaged input can make containers hold each other (or nest without end): such a child
      // reads as empty instead of recursing forever.
      if (ci && path.size() < kMaxDeepValueDepth &&
          std::find(path.begin(), path.end(), *ci) == path.end()) {
        ZuvoValue out = value_of(*ci, true, path);
        path.pop_back();
        return out;
      }
      // Reached also for an id that is not registered, which therefore reads as an empty container
      // of its type.
      return cid->container_type().is_unknown() ? ZuvoValue()
                                                : cid->container_type().default_value();
    }
    return v;
  };
  if (box.map) {
    ZuvoMapValue m;
    // An entry can lack a value, after a MapSet that carried none; such keys are left out.
    for (auto& [k, e] : box.map->entries)
      if (e.value) m.emplace(k.str(), child(*e.value));
    return ZuvoValue(std::move(m));
  }
  if (box.list) {
    ZuvoListValue l;
    l.reserve(box.list->len());
    box.list->tree.for_each([&](const ListElem& e) { l.push_back(child(e.value)); });
    return ZuvoValue(std::move(l));
  }
  if (box.text) return ZuvoValue(box.text->to_string());
  if (box.type.is_unknown()) return ZuvoValue();
  return box.type.default_value();
}

// ---- history exchange ----

ChangeBatch DocInner::export_changes(const VersionVector& from, VersionVector* vv,
                                     Frontiers* frontiers) {
  ChangeBatch batch;
  // The barrier commits first, so the ops of the open transaction are exported too. Version and
  // frontiers are read under the same log lock as the changes and therefore match them.
  barrier([&] {
    RankedGuard o(oplog_mu_);
    if (vv) *vv = oplog_.vv();
    if (frontiers) *frontiers = oplog_.frontiers();
    std::unordered_map<uint32_t, uint32_t> table;
    for (const auto& [peer, end] : oplog_.vv()) {
      // A peer that the receiver does not know starts at 0. With start 4 and end 10 the counters 4
      // to 9 are sent; with equal ends the peer is skipped.
      Counter start = from.get(peer);
      if (start >= end) continue;
      for (Change& c : oplog_.changes_in(peer, start, end)) {
        for (Op& op : c.ops) {
          // Registry indices mean nothing to another document, so ops are renumbered by first use.
          // Ops on containers 7, 2, 7 become 0, 1, 0, and batch.containers lists the ids of 7 and
          // 2.
          auto [it, fresh] = table.try_emplace(op.container, 0);
          if (fresh) {
            it->second = static_cast<uint32_t>(batch.containers.size());
            batch.containers.push_back(container_id(op.container));
          }
          op.container = it->second;
        }
        batch.changes.push_back(std::make_shared<const Change>(std::move(c)));
      }
    }
  });
  return batch;
}

namespace {

// A map counts as empty only without entries; a key left behind without a value makes it
// non-empty.
bool state_is_empty(const ContainerStateBox& box) {
  if (box.map) return box.map->entries.empty();
  if (box.list) return box.list->len() == 0;
  if (box.text) return box.text->len_entity() == 0;
  return true;
}

}  // namespace

// Loaded trees deeper than this (only damaged input) have their links ordered by a sort.
constexpr uint32_t kBucketedDepths = 4096;

Result<void, ZuvoError> DocInner::load_snapshot(std::vector<SnapshotContainer> list,
                                                std::vector<SnapshotChild> children, OpLog log,
                                                HistoryBlockDecoder blocks, EncodedStates encoded,
                                                ContainerIdIndex index,
                                                std::vector<uint32_t>* registry_index) {
  ContentChange changing(*this);
  {
    // Without auto-commit, barrier would commit the caller's unfinished ops and open no
    // transaction in their place, so they are refused up front.
    RankedGuard t(txn_mu_);
    if (in_txn_ && !auto_commit) return ZuvoError::DecodeError("State is in txn");
  }
  Result<void, ZuvoError> result;
  barrier([&] {
    RankedGuard o(oplog_mu_);
    RankedGuard s(state_mu_);
    ++history_epoch_;
    if (!oplog_.frontiers().empty()) {
      result =
          ZuvoError::DecodeError("decode_snapshot: oplog frontiers must be empty before import");
      return;
    }
    if (!oplog_.is_empty() || !oplog_.vv().empty() || !oplog_.pending.empty()) {
      result =
          ZuvoError::DecodeError("decode_snapshot: cannot import snapshot into a non-empty doc");
      return;
    }
    // Empty boxes are allowed, since merely reading a container creates one.
    for (const auto& box : states_) {
      if (box && !state_is_empty(*box)) {
        result = ZuvoError::DecodeError("State is not empty, cannot import snapshot directly");
        return;
      }
    }
    next_txn_hint_.reset();
    // Handles may already name some containers (a root read before loading): keep their indices.
    // Nothing below can fail, so the registry needs no way back.
    std::vector<uint32_t> map(list.size());
    // map turns a position in list into a registry index. In an adopted registry the two are
    // equal.
    bool adopted = false;
    {
      RankedGuard g(registry_mu_);
      // The given index is taken over only for an empty registry and when it has as many ids as
      // the list. Otherwise the ids are registered one at a time below.
      if (!(containers_.empty() && index.size() == list.size())) {
        containers_.reserve(containers_.size() + list.size());
        container_index_.reserve(containers_.size() + list.size());
      } else {
        // A fresh document: the list is the registry, in order.
        containers_.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
          containers_[i].id = list[i].id;
          map[i] = static_cast<uint32_t>(i);
        }
        container_index_ = std::move(index);
        adopted = true;
      }
    }
    if (!adopted)
      for (size_t i = 0; i < list.size(); ++i) map[i] = register_container(list[i].id, -1);
    // Parents before children, so that depths come out right.
    std::vector<uint32_t> linked;
    uint32_t max_depth = 0;
    for (uint32_t i = 0; i < list.size(); ++i) {
      // A parent outside the list counts as no parent.
      if (list[i].parent >= 0 && static_cast<size_t>(list[i].parent) < list.size()) {
        linked.push_back(i);
        max_depth = std::max(max_depth, list[i].depth);
      }
    }
    if (max_depth < kBucketedDepths) {
      // A tree has a handful of levels: bucketed by depth, in one pass.
      std::vector<uint32_t> start(max_depth + 2, 0);
      // Linked containers 5, 6, 7 with depths 1, 2, 1 give counts {0, 0, 2, 1} and starts {0, 0,
      // 2, 3}. Depth 1 is written from slot 0 and depth 2 from slot 2, so the order becomes 5, 7,
      // 6.
      for (uint32_t i : linked) ++start[list[i].depth + 1];
      for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
      std::vector<uint32_t> by_depth(linked.size());
      for (uint32_t i : linked) by_depth[start[list[i].depth]++] = i;
      linked = std::move(by_depth);
    } else {
      std::sort(linked.begin(), linked.end(),
                [&](uint32_t a, uint32_t b) { return list[a].depth < list[b].depth; });
    }
    {
      // Every container is registered now: link them by index, as register_container would.
      RankedGuard g(registry_mu_);
      for (uint32_t i : linked) {
        ContainerInfo& info = containers_[map[i]];
        // Roots have no parent, and a link that is already there stays, as in
        // link_registered_locked.
        if (info.parent >= 0 || info.id.is_root()) continue;
        const int64_t parent = map[list[i].parent];
        info.parent = parent;
        info.depth = containers_[parent].depth + 1;
      }
    }
    // Children the history created, under the containers their ops act on.
    {
      // By registry index: the container the history created it under, or -1. A container
      // created twice (damaged input) counts under the last.
      std::vector<int64_t> created_under;
      {
        RankedGuard g(registry_mu_);
        created_under.assign(containers_.size(), -1);
        for (const SnapshotChild& c : children) {
          if (c.parent >= list.size()) continue;
          uint32_t idx;
          // An index inside the list names a container registered above. Any other value means
          // that the child is known only by its id.
          if (c.index < list.size()) {
            idx = map[c.index];
            link_registered_locked(idx, map[c.parent]);
          } else {
            idx = register_locked(c.id, map[c.parent]);
          }
          containers_[idx].removed = false;
          // Registering a child may have lengthened the registry, and created_under needs a slot
          // for each index.
          if (created_under.size() < containers_.size())
            created_under.resize(containers_.size(), -1);
          created_under[idx] = map[c.parent];
        }
      }
      group_created_children(created_under);
    }
    oplog_.adopt_history(std::move(log));
    // The lambda keeps a pointer to this document, which is sound because the log is a member and
    // goes with it. A block that cannot be decoded is reported to the log as nullopt.
    oplog_.set_block_decoder(
        [this, blocks](std::span<const uint8_t> bytes) -> std::optional<std::vector<Change>> {
          auto decoded = blocks(*this, bytes);
          if (!decoded) return std::nullopt;
          return std::move(*decoded);
        });
    drop_encoded_states();
    from_history_ = {};
    from_history_left_ = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      uint32_t idx = map[i];
      // Each container takes the first source it has: encoded bytes, then a finished state, then
      // the history. Encoded entries are only noted here and decoded when state first asks for
      // them.
      if (list[i].encoded.data() != nullptr && encoded.decoder != nullptr) {
        // Sized here rather than earlier, because the children registered above also need slots.
        if (encoded_states_.empty()) {
          encoded_states_.resize(containers_.size());
          placed_by_table_.resize(containers_.size(), false);
        }
        // A root read before loading has an empty state box; the entry replaces it.
        if (idx < states_.size()) states_[idx].reset();
        encoded_states_[idx] = list[i].encoded;
        // While the parent is still encoded, recompute_removed has only this mark to tell that the
        // child is in place.
        placed_by_table_[idx] = true;
        ++encoded_left_;
        continue;
      }
      if (list[i].state) {
        if (states_.size() <= idx) states_.resize(idx + 1);
        list[i].state->type = list[i].id.container_type();
        states_[idx] = std::move(list[i].state);
        continue;
      }
      // Without a state (containers no longer reachable are not in a snapshot's state table)
      // the history is the only source; it is read when the container is first needed.
      if (!list[i].from_history) continue;
      if (from_history_.empty()) from_history_.resize(containers_.size(), false);
      if (idx < states_.size()) states_[idx].reset();
      // Counted only when newly marked, so the count equals the number of marks even if two list
      // entries name one container.
      if (!from_history_[idx]) ++from_history_left_;
      from_history_[idx] = true;
    }
    // Moved only after the loop, which still tests encoded.decoder.
    if (encoded_left_ > 0) encoded_source_ = std::move(encoded);
    // Needs the states, the encoded entries and the history marks in place, since it draws on all
    // three.
    recompute_removed();
    if (registry_index) *registry_index = std::move(map);
  });
  return result;
}

// Copies the shared changes, because import_batch renumbers their ops and moves them on. Null
// changes are skipped.
Result<ImportStatus, ZuvoError> DocInner::import_changes(const ChangeBatch& batch) {
  ImportBatch owned{batch.containers, {}, false};
  owned.changes.reserve(batch.changes.size());
  for (const auto& c : batch.changes)
    if (c) owned.changes.push_back(*c);
  return import_batch(std::move(owned));
}

// Brings remote changes into the log and the states. Changes whose dependencies are present are
// applied round by round, and the rest stay pending. Ops go straight to a state where their
// positions still fit it; list and text containers with concurrent edits are left behind and
// merged together at the end. An error in a change ends the whole import.
Result<ImportStatus, ZuvoError> DocInner::import_batch(ImportBatch batch) {
  ContentChange changing(*this);
  {
    RankedGuard t(txn_mu_);
    if (in_txn_ && !auto_commit) return ZuvoError::ImportWhenInTxn();
  }
  Result<ImportStatus, ZuvoError> result = ImportStatus{};
  barrier([&] {
    RankedGuard o(oplog_mu_);
    RankedGuard s(state_mu_);
    next_txn_hint_.reset();
    const size_t registry_size = containers_.size();
    std::vector<RegistryUndo> registry_undo;
    registry_undo_ = &registry_undo;
    oplog_.begin_import();

    std::vector<uint32_t> local_idx;
    for (const ContainerID& cid : batch.containers)
      local_idx.push_back(register_container(cid, -1));
    if (encoded_left_ > 0 || from_history_left_ > 0) {
      // This comes before the log grows. Building from the history replays the whole log, so a
      // state first built halfway through could already contain ops that are still to be applied
      // or merged.
      decode_encoded_states_of(local_idx);
      for (const Change& c : oplog_.pending)
        for (const Op& op : c.ops) decode_encoded_states_of(std::span(&op.container, 1));
    }
    std::vector<Change> queue;
    std::optional<ZuvoError> error;
    for (Change& c : batch.changes) {
      for (Op& op : c.ops) {
        if (op.container >= local_idx.size()) {
          error = ZuvoError::DecodeError("an op names an unknown container");
          break;
        }
        // Turns a position in batch.containers into a registry index. Pending changes went through
        // this when they arrived, so they are queued as they are.
        op.container = local_idx[op.container];
      }
      if (error) break;
      if (c.ops.empty()) continue;
      if (auto bad = check_change(c, batch.text_checked)) {
        error = ZuvoError::DecodeError(*bad);
        break;
      }
      queue.push_back(std::move(c));
    }
    // Earlier pending changes are copied: the store keeps them until the import succeeds.
    for (const Change& c : oplog_.pending) queue.push_back(c);
    // Containers whose states this import has altered, which an error has to rebuild.
    std::unordered_set<uint32_t> touched;
    FreshTexts fresh_texts(*this);

    ImportStatus status;
    // List and text containers left behind for a merge, with the version their states are at.
    std::unordered_map<uint32_t, VersionVector> dirty;
    auto record = [](std::map<PeerID, std::pair<Counter, Counter>>& m, PeerID p, Counter a,
                     Counter b) {
      // Keeps one range for each peer, from the lowest start to the highest end: 0..5 and 5..9
      // become 0..9.
      auto [it, fresh] = m.try_emplace(p, a, b);
      if (!fresh) {
        it->second.first = std::min(it->second.first, a);
        it->second.second = std::max(it->second.second, b);
      }
    };
    // A change can stand before one it depends on. If A needs B and the queue is A, B, the first
    // round applies B and the second A. The loop ends after a round that applied nothing.
    bool progress = true;
    while (progress && !error) {
      progress = false;
      std::vector<Change> waiting;
      for (Change& c : queue) {
        if (error) break;
        const VersionVector& vv = oplog_.vv();
        Counter have = vv.get(c.id.peer);
        if (have >= c.ctr_end()) continue;
        // A gap in the peer's own counters also means waiting: with have 5, a change that ends at
        // 5 was dropped above, one that starts at 5 fits, and one that starts at 7 waits.
        bool missing = have < c.id.counter;
        for (const ID& d : c.deps)
          if (!vv.includes_id(d)) missing = true;
        if (missing) {
          waiting.push_back(std::move(c));
          continue;
        }
        // Cuts off the part the log already has: with have 5 and a change covering 3..8, the slice
        // starts at offset 2 and leaves 5..8.
        if (have > c.id.counter)
          c = c.slice(static_cast<uint32_t>(have - c.id.counter), c.atom_len());
        // A change made on exactly the log's frontiers extends the log's version (the usual case
        // for an update stream); otherwise compare the closure of its deps.
        bool ff = true;
        std::optional<VersionVector> ver;
        const Frontiers& heads = oplog_.frontiers();
        bool on_heads = static_cast<size_t>(heads.end() - heads.begin()) == c.deps.size();
        for (const ID& d : c.deps)
          if (on_heads && std::find(heads.begin(), heads.end(), d) == heads.end()) on_heads = false;
        if (!on_heads) {
          ver = oplog_.vv_of_deps(c.deps);
          // The author had seen all of their own earlier ops, even where the dependencies do not
          // reach them.
          ver->extend_to_include_end_id(c.id);
          ff = *ver == vv;
        }
        // Containers touched by ops the author had not seen. A list or text container that none
        // of them touched is exactly at the author's version, so positions apply directly.
        std::optional<std::unordered_set<uint32_t>> unseen;
        // Called only when ff is false, so ver is set. The set is built at the first question and
        // holds for the whole change, since the log does not grow until the change is added.
        auto touched_by_unseen = [&](uint32_t container) {
          if (!unseen) {
            unseen.emplace();
            for (const auto& [peer, end] : vv) {
              Counter seen = ver->get(peer);
              if (seen >= end) continue;
              oplog_.for_each_change_from(peer, seen, [&](const Change& u) {
                // A change can begin before seen, so each op is tested by its end. With seen 6, an
                // op at 4 of length 2 ends at 6 and was known, while one of length 3 ends at 7 and
                // counts.
                for (const Op& uop : u.ops)
                  if (uop.counter + static_cast<Counter>(uop.atom_len()) > seen)
                    unseen->insert(uop.container);
              });
            }
          }
          return unseen->count(container) > 0;
        };
        // Consecutive ops mostly name one container: its kind, whether it waits for a merge and
        // its builder are looked up once for the run.
        std::optional<uint32_t> last_container;
        bool last_direct = false;
        TextBuilder* builder = nullptr;
        for (const Op& op : c.ops) {
          register_children(op);
          // An op's lamport is the change's plus its offset: in a change at counter 10 with
          // lamport 50, the op at counter 13 has 53.
          IdFull id(c.id.peer, op.counter,
                    c.lamport + static_cast<Lamport>(op.counter - c.id.counter));
          if (op.container != last_container) {
            last_container = op.container;
            // Map writes carry no positions, so they are applied directly even when concurrent. A
            // list or text container already left behind stays so for the rest of the import.
            bool is_map = container_type(op.container).kind() == ContainerKind::Map;
            last_direct =
                is_map || !(dirty.count(op.container) || (!ff && touched_by_unseen(op.container)));
            if (!last_direct) {
              // The builder's edits belong to the version recorded on the next line, so they must
              // be in the state before it is left behind.
              fresh_texts.install(op.container);
              // Records the log's version before this change, which is where the state stops. If
              // the container is already listed, try_emplace keeps the earlier version.
              dirty.try_emplace(op.container, vv);
            } else {
              touched.insert(op.container);
            }
            builder = last_direct && !is_map ? fresh_texts.builder(op.container) : nullptr;
          }
          // The op still reaches the log with its change; the state gets it from the merge at the
          // end.
          if (!last_direct) continue;
          if (builder && !FreshTexts::is_plain_edit(op)) {
            fresh_texts.install(op.container);
            builder = nullptr;
          }
          auto r = builder ? FreshTexts::apply(*builder, op, id) : apply_to_state(op, id);
          if (!r) {
            error = r.error();
            break;
          }
        }
        if (error) break;
        // Uses the start after any cut above, so only counters that are new are reported, and
        // reads the change before it is moved.
        record(status.success, c.id.peer, c.id.counter, c.ctr_end());
        // Added only once its ops are dealt with, because the comparisons above need the log as it
        // was before this change.
        oplog_.add_remote_change(std::move(c));
        progress = true;
      }
      queue = std::move(waiting);
    }
    if (!error) fresh_texts.install_all();
    if (!error && !dirty.empty()) {
      for (const auto& [c, v] : dirty) touched.insert(c);
      // Runs after the last round, so each container is merged once, however many changes touched
      // it.
      auto r = merge_sequences(dirty);
      if (!r) error = r.error();
    }
    registry_undo_ = nullptr;
    if (error) {
      // History, registry and the touched states go back to what they were; the pending store
      // was never changed.
      oplog_.rollback_import();
      {
        RankedGuard g(registry_mu_);
        for (size_t i = registry_size; i < containers_.size(); ++i)
          container_index_.erase(containers_[i].id, registered_id());
        containers_.resize(registry_size);
        for (auto it = registry_undo.rbegin(); it != registry_undo.rend(); ++it) {
          containers_[it->idx].parent = it->parent;
          containers_[it->idx].depth = it->depth;
        }
      }
      if (states_.size() > registry_size) states_.resize(registry_size);
      for (const auto& [c, v] : dirty) touched.insert(c);
      // Only containers that were there before the import are built again.
      std::erase_if(touched, [&](uint32_t c) { return c >= registry_size; });
      (void)rebuild_states(touched);
      recompute_removed();
      result = *error;
      return;
    }
    oplog_.end_import();
    recompute_removed();
    if (!queue.empty()) {
      std::map<PeerID, std::pair<Counter, Counter>> p;
      for (Change& c : queue) record(p, c.id.peer, c.id.counter, c.ctr_end());
      status.pending = std::move(p);
    }
    // Replaces the old pending list without losing from it, because those changes were copied into
    // the queue and are either applied, already known or still waiting.
    oplog_.pending = std::move(queue);
    result = std::move(status);
  });
  return result;
}

// Drops the given states and makes them again from the log. Map ops are applied one by one in
// causal order. List and text containers are only collected here and left to replay_sequences,
// because positions in concurrent ops refer to different versions.
Result<void, ZuvoError> DocInner::rebuild_states(const std::unordered_set<uint32_t>& containers) {
  if (containers.empty()) return {};
  content_may_change();
  // Also removes encoded bytes and history marks, so that applying ops starts from an empty state
  // instead of decoding the old one.
  for (uint32_t c : containers) reset_state(c);
  std::unordered_set<uint32_t> seqs;
  for (const Change* c : oplog_.all_changes_causal()) {
    for (const Op& op : c->ops) {
      if (op.container >= containers_.size() || !containers.count(op.container)) continue;
      if (container_type(op.container).kind() == ContainerKind::Map) {
        IdFull id(c->id.peer, op.counter,
                  c->lamport + static_cast<Lamport>(op.counter - c->id.counter));
        (void)apply_to_state(op, id);
      } else {
        seqs.insert(op.container);
      }
    }
  }
  return replay_sequences(seqs);
}

// The barrier commits first, so the open transaction's ops are listed as well. The infos are
// copies, which lets the sort run after the log lock is released.
std::vector<ChangeInfo> DocInner::change_infos() {
  std::vector<ChangeInfo> out;
  barrier([&] {
    RankedGuard o(oplog_mu_);
    for (const Change* c : oplog_.all_changes_causal())
      out.push_back(
          {c->id, c->lamport, c->deps, c->timestamp, c->message, c->atom_len(), c->ops.size()});
  });
  std::sort(out.begin(), out.end(),
            [](const ChangeInfo& a, const ChangeInfo& b) { return a.id < b.id; });
  return out;
}

// Copies the change while the log lock is held, so the result stays valid whatever later happens
// to the log. Null means that the log found no change for the id.
std::shared_ptr<const Change> DocInner::change_at(ID id) {
  std::shared_ptr<const Change> out;
  barrier([&] {
    RankedGuard o(oplog_mu_);
    if (const Change* c = oplog_.find_change(id)) out = std::make_shared<const Change>(*c);
  });
  return out;
}

}  // namespace zuvo::internal
