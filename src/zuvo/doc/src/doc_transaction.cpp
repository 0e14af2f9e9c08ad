// Local edits: the open transaction, applying its ops to the state, and commit.
#include <algorithm>
#include <chrono>

#include "zuvo/doc/doc_inner.h"

namespace zuvo::doc {

using oplog::Change;
using oplog::ListDelete;
using oplog::ListInsert;
using oplog::MapSet;
using oplog::Op;
using oplog::OpContent;
using oplog::StyleEnd;
using oplog::StyleStart;
using oplog::TextInsert;
using state::StyleRec;

namespace {

// Turns local edits into ops, applies them to the state at once and gathers them in one open
// transaction until commit writes them to the log as a single change. An edit takes the
// transaction, oplog and state locks in that order, checks that the container is alive and runs
// the caller's function, which submits ops through apply_local_op. Committing, running a barrier
// or changing the peer closes the transaction, and a new one is opened afterwards if auto-commit
// is on.
int64_t now_seconds() {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // Adding 500 rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
  return (ms + 500) / 1000;
}

}  // namespace

// The caller holds txn_mu_. A detached document without detached editing gets no transaction, so
// callers test txns_.open afterwards.
void DocInner::open_txn_locked() {
  if (detached && !detached_editing) return;
  RankedGuard o(oplog_mu_);
  Transaction t;
  t.peer = peer_.load();
  t.start_counter = t.next_counter = oplog_.next_id(t.peer).counter;
  const Frontiers& f = oplog_.frontiers();
  // Takes over the buffers that the last commit handed back, so their capacity is reused; the
  // contents are replaced below.
  t.frontiers.swap(txns_.spare_deps);
  t.ops.swap(txns_.spare_ops);
  t.ops.clear();
  t.frontiers.assign(f.begin(), f.end());
  // The last commit of ops leaves the next lamport and the timestamp here, which saves asking the
  // log for them.
  if (txns_.next_hint) {
    t.start_lamport = t.next_lamport = txns_.next_hint->lamport;
    t.latest_dep_timestamp = txns_.next_hint->timestamp;
  } else {
    t.start_lamport = t.next_lamport = oplog_.next_lamport();
    t.latest_dep_timestamp = oplog_.max_timestamp_of(f);
  }
  txns_.open = std::move(t);
}

void DocInner::start_auto_commit() {
  RankedGuard t(txn_mu_);
  auto_commit = true;
  if (!txns_.open) open_txn_locked();
}

// Options given here override those set on the transaction, field by field. An empty transaction
// writes no change, and its options pass to the renewed one only when keep_options is set.
void DocInner::commit(const CommitOptions& opts, bool renew, bool keep_options) {
  RankedGuard t(txn_mu_);
  std::optional<CommitOptions> kept;
  if (txns_.open) {
    Transaction tx = std::move(*txns_.open);
    // Moving out of an optional leaves it engaged, so it has to be reset for the slot to read as
    // closed.
    txns_.open.reset();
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
      // A change is never dated before the changes it depends on. With recording off and no
      // explicit timestamp ts is 0, so a dependency dated 100 makes this change 100 too.
      c.timestamp = std::max(ts, tx.latest_dep_timestamp);
      c.ops.swap(tx.ops);
      PeerID peer = c.id.peer;
      RankedGuard o(oplog_mu_);
      // Readers decoding a loaded container check it against the log under the state lock.
      RankedGuard s(state_mu_);
      oplog_.insert_change(c, true, merge_interval);
      // The timestamp is read back from the log, so this must follow insert_change.
      txns_.next_hint = TransactionSlot::NextHint{tx.next_lamport, oplog_.last_timestamp(peer)};
      // Emptied before the swap so that the spare buffers carry capacity but no old ops or
      // dependencies.
      c.ops.clear();
      c.deps.clear();
      txns_.spare_ops.swap(c.ops);
      txns_.spare_deps.swap(c.deps);
    }
    txns_.state_has_ops = false;
  }
  if (renew && auto_commit) {
    open_txn_locked();
    if (keep_options && kept && txns_.open) txns_.open->options = *kept;
  }
}

// Runs f with pending ops committed and no transaction left open by this call. The lock is not
// held while f runs, so f may itself commit or edit.
void DocInner::barrier(const std::function<void()>& f) {
  // Keep an empty transaction's options across the barrier.
  std::optional<CommitOptions> kept;
  {
    RankedGuard t(txn_mu_);
    if (txns_.open && txns_.open->ops.empty()) kept = txns_.open->options;
  }
  commit({}, false, false);
  f();
  RankedGuard t(txn_mu_);
  // f may have opened a transaction through an edit, and that one must not be replaced.
  if (auto_commit && !txns_.open) {
    open_txn_locked();
    if (kept && txns_.open) txns_.open->options = *kept;
  }
}

Result<void, ZuvoError> DocInner::set_peer(PeerID peer) {
  if (peer == kPeerIdMax) return ZuvoError::InvalidPeerID();
  if (auto_commit) {
    bool pending;
    {
      RankedGuard t(txn_mu_);
      pending = txns_.state_has_ops;
      if (!pending) {
        peer_ = peer;
        if (txns_.open) {
          // The open transaction took its peer and start counter from the old peer, so even an
          // empty one has to be opened again.
          txns_.open.reset();
          open_txn_locked();
        }
        return {};
      }
    }
    // Uncommitted ops are committed under the old peer; the renewed transaction uses the new.
    commit({}, false, false);
    // The commit above did not renew, so the peer changes while no transaction is open and the
    // next one starts with the new id.
    peer_ = peer;
    start_auto_commit();
    return {};
  }
  RankedGuard t(txn_mu_);
  // Without auto-commit nothing is committed on the caller's behalf, so ops already in the state
  // block the change.
  if (txns_.state_has_ops)
    return ZuvoError::TransactionError("Cannot change peer id during transaction");
  peer_ = peer;
  if (txns_.open) {
    txns_.open.reset();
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

uint64_t DocInner::next_content_version() {
  // One counter serves all documents in the process, so two calls never get the same number,
  // whichever documents they come from. Relaxed order is enough because only uniqueness matters.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Runs f with the transaction, oplog and state locks held, opening a transaction first if there is
// none. An edit on a container that was removed, or that lies under a removed one, fails before f
// runs.
Result<void, ZuvoError> DocInner::edit(uint32_t container, const EditFn& f) {
  ContentChange changing(*this);
  RankedGuard t(txn_mu_);
  if (!txns_.open) {
    if (detached && !detached_editing) return ZuvoError::AutoCommitNotStarted();
    auto_commit = true;
    open_txn_locked();
    if (!txns_.open) return ZuvoError::AutoCommitNotStarted();
  }
  RankedGuard o(oplog_mu_);
  RankedGuard s(state_mu_);
  if (!is_alive(container)) return ZuvoError::ContainerDeleted(container_id(container));
  return f(*this);
}

// Must be called from inside edit, which provides the open transaction and the locks. The state is
// changed first, so an op that does not fit returns its error before the log version or the
// counters move.
Result<void, ZuvoError> DocInner::apply_local_op(uint32_t container, OpContent content) {
  Transaction& tx = *txns_.open;
  Op op{tx.next_counter, container, std::move(content)};
  uint32_t len = op.atom_len();
  if (len == 0) return {};
  IdFull id(tx.peer, op.counter, tx.next_lamport);
  ZUVO_TRY(apply_to_state(op, id));
  register_children(op);
  txns_.state_has_ops = true;
  // The first op builds on the transaction's frontiers, each later one on the atom just before it:
  // with next_counter at 12 the dependency is counter 11.
  if (tx.ops.empty()) {
    oplog_.advance_local(id.id(), len, tx.frontiers);
  } else {
    ID prev(tx.peer, tx.next_counter - 1);
    oplog_.advance_local(id.id(), len, std::span<const ID>(&prev, 1));
  }
  if (tx.ops.empty() || !tx.ops.back().try_merge(op)) tx.ops.push_back(std::move(op));
  // Counter and lamport advance by atoms, not by ops: an op of 3 atoms at counter 10 and lamport
  // 20 leaves 13 and 23.
  tx.next_counter += static_cast<Counter>(len);
  tx.next_lamport += len;
  return {};
}

Result<void, ZuvoError> DocInner::apply_to_state(const Op& op, IdFull id) {
  if (op.container >= registry_.containers.size())
    return ZuvoError::DecodeError("unknown container");
  ContainerStateBox& box = state(op.container);
  auto wrong = [&]() {
    return ZuvoError::DecodeError("an op does not fit its container " +
                                  container_id(op.container).to_string());
  };
  if (auto* m = std::get_if<MapSet>(&op.content)) {
    if (!box.map) return wrong();
    std::optional<ZuvoValue> old;
    // The old value is copied before apply can overwrite it, since a displaced container has to be
    // flagged below.
    if (const ZuvoValue* v = box.map->get(m->key)) old = *v;
    if (box.map->apply(m->key, m->value, id.idlp())) {
      // Setting a key to the container it already holds must not mark that container removed.
      if (old && old->is_container() && !(m->value && *m->value == *old)) mark_removed(*old);
    }
    return {};
  }
  if (auto* l = std::get_if<ListInsert>(&op.content)) {
    if (!box.list) return wrong();
    // A position equal to the length is valid and appends.
    if (l->pos > box.list->len())
      return ZuvoError::OutOfBound(l->pos, box.list->len(), "Position: list insert");
    box.list->insert(l->pos, l->values, id);
    return {};
  }
  if (auto* t = std::get_if<TextInsert>(&op.content)) {
    if (!box.text) return wrong();
    return box.text->insert_text(t->pos, t->slice.view(), id);
  }
  // One delete op serves lists and texts, and the state the container has decides which applies.
  // On a list of 5, start 3 with length 3 ends at 6 and is rejected.
  if (auto* d = std::get_if<ListDelete>(&op.content)) {
    int64_t start = d->start_pos(), n = d->len();
    if (box.list) {
      if (start < 0 || start + n > box.list->len())
        return ZuvoError::OutOfBound(static_cast<uint64_t>(std::max<int64_t>(0, start + n)),
                                     box.list->len(), "Position: list delete");
      std::vector<ZuvoValue> removed;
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

}  // namespace zuvo::doc
