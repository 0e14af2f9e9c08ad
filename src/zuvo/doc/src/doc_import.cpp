// Exchanging history: the changes a peer lacks, and importing changes from elsewhere.
#include <algorithm>

#include "zuvo/doc/doc_inner.h"
#include "zuvo/state/text_builder.h"

namespace zuvo::doc {

using oplog::Change;
using oplog::ListDelete;
using oplog::Op;
using oplog::TextInsert;
using oplog::check_change;
using state::TextBuilder;

namespace {

// Text containers that were empty when an import began. Their imported edits go to a builder,
// which is installed into the state once, when the import is done with it or before anything
// else (a style op, a merge) needs the state.
class FreshTexts {
 public:
  explicit FreshTexts(DocInner& doc) : doc_(doc) {}

  // The builder of a text container whose state is empty (or already being built); null for any
  // other container.
  TextBuilder* builder(uint32_t container) {
    auto it = builders_.find(container);
    if (it != builders_.end()) return &it->second;
    ContainerStateBox& box = doc_.state(container);
    if (!box.text || box.text->len_entity() != 0) return nullptr;
    return &builders_[container];
  }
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
    if (start < 0) return ZuvoError::OutOfBound(0, b.len(), "Position: delete");
    return b.erase(static_cast<uint32_t>(start), static_cast<uint32_t>(n));
  }

 private:
  DocInner& doc_;
  std::unordered_map<uint32_t, TextBuilder> builders_;
};

}  // namespace

ChangeBatch DocInner::export_changes(const VersionVector& from, VersionVector* vv,
                                     Frontiers* frontiers) {
  ChangeBatch batch;
  barrier([&] {
    RankedGuard o(oplog_mu_);
    if (vv) *vv = oplog_.vv();
    if (frontiers) *frontiers = oplog_.frontiers();
    std::unordered_map<uint32_t, uint32_t> table;
    for (const auto& [peer, end] : oplog_.vv()) {
      Counter start = from.get(peer);
      if (start >= end) continue;
      for (Change& c : oplog_.changes_in(peer, start, end)) {
        for (Op& op : c.ops) {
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

Result<ImportStatus, ZuvoError> DocInner::import_changes(const ChangeBatch& batch) {
  ImportBatch owned{batch.containers, {}, false};
  owned.changes.reserve(batch.changes.size());
  for (const auto& c : batch.changes)
    if (c) owned.changes.push_back(*c);
  return import_batch(std::move(owned));
}

// One import, a phase at a time, with the log and the state locked by the caller: the batch's
// changes are checked and queued, those whose history is there are applied until none is left
// (list and text containers that cannot take them as they are wait for a merge), and either the
// merges finish the import or everything it did is undone.
class ImportRun {
 public:
  explicit ImportRun(DocInner& d) : d_(d), fresh_texts_(d) {}

  Result<ImportStatus, ZuvoError> run(ImportBatch batch) {
    d_.txns_.next_hint.reset();
    registry_size_ = d_.registry_.containers.size();
    d_.registry_.undo = &registry_undo_;
    d_.oplog_.begin_import();
    std::vector<Change> queue = queue_of(batch);
    bool progress = true;
    while (progress && !error_) progress = apply_ready(queue);
    if (!error_) fresh_texts_.install_all();
    if (!error_ && !dirty_.empty()) {
      for (const auto& [c, v] : dirty_) touched_.insert(c);
      auto r = d_.merge_sequences(dirty_);
      if (!r) error_ = r.error();
    }
    d_.registry_.undo = nullptr;
    if (error_) {
      roll_back();
      return *error_;
    }
    d_.oplog_.end_import();
    d_.recompute_removed();
    if (!queue.empty()) {
      std::map<PeerID, std::pair<Counter, Counter>> p;
      for (Change& c : queue) record(p, c.id.peer, c.id.counter, c.ctr_end());
      status_.pending = std::move(p);
    }
    d_.oplog_.pending = std::move(queue);
    return std::move(status_);
  }

 private:
  static void record(std::map<PeerID, std::pair<Counter, Counter>>& m, PeerID p, Counter a,
                     Counter b) {
    auto [it, fresh] = m.try_emplace(p, a, b);
    if (!fresh) {
      it->second.first = std::min(it->second.first, a);
      it->second.second = std::max(it->second.second, b);
    }
  }

  // The batch's changes with their containers registered, checked, then the changes still
  // pending from earlier imports (copied: the store keeps them until the import succeeds).
  std::vector<Change> queue_of(ImportBatch& batch) {
    std::vector<uint32_t> local_idx;
    for (const ContainerID& cid : batch.containers)
      local_idx.push_back(d_.register_container(cid, -1));
    if (d_.lazy_.encoded_left > 0 || d_.lazy_.from_history_left > 0) {
      d_.decode_encoded_states_of(local_idx);
      for (const Change& c : d_.oplog_.pending)
        for (const Op& op : c.ops) d_.decode_encoded_states_of(std::span(&op.container, 1));
    }
    std::vector<Change> queue;
    for (Change& c : batch.changes) {
      for (Op& op : c.ops) {
        if (op.container >= local_idx.size()) {
          error_ = ZuvoError::DecodeError("an op names an unknown container");
          return queue;
        }
        op.container = local_idx[op.container];
      }
      if (c.ops.empty()) continue;
      if (auto bad = check_change(c, batch.text_checked)) {
        error_ = ZuvoError::DecodeError(*bad);
        return queue;
      }
      queue.push_back(std::move(c));
    }
    for (const Change& c : d_.oplog_.pending) queue.push_back(c);
    return queue;
  }

  // Applies every queued change whose history is there; `queue` keeps those still waiting.
  // Whether any was applied.
  bool apply_ready(std::vector<Change>& queue) {
    bool progress = false;
    std::vector<Change> waiting;
    for (Change& c : queue) {
      if (error_) break;
      const VersionVector& vv = d_.oplog_.vv();
      Counter have = vv.get(c.id.peer);
      if (have >= c.ctr_end()) continue;
      bool missing = have < c.id.counter;
      for (const ID& dep : c.deps)
        if (!vv.includes_id(dep)) missing = true;
      if (missing) {
        waiting.push_back(std::move(c));
        continue;
      }
      if (have > c.id.counter)
        c = c.slice(static_cast<uint32_t>(have - c.id.counter), c.atom_len());
      // A saved history is read back only when every change comes after what it depends on in
      // Lamport order too (that order stands in for the causal one): a change that does not
      // would leave a document whose next save cannot be opened again.
      for (const ID& dep : c.deps) {
        const std::optional<Lamport> lamport = d_.oplog_.lamport_of(dep);
        if (!lamport || *lamport >= c.lamport) {
          error_ = ZuvoError::DecodeDataCorruptionError();
          break;
        }
      }
      if (error_) break;
      apply_change(c);
      if (error_) break;
      record(status_.success, c.id.peer, c.id.counter, c.ctr_end());
      d_.oplog_.add_remote_change(std::move(c));
      progress = true;
    }
    queue = std::move(waiting);
    return progress;
  }

  // The ops of a change whose history is there, applied to the states that can take them as
  // they are; the other list and text containers are left for a merge.
  void apply_change(const Change& c) {
    const VersionVector& vv = d_.oplog_.vv();
    // A change made on exactly the log's frontiers extends the log's version (the usual case
    // for an update stream); otherwise compare the closure of its deps.
    bool ff = true;
    std::optional<VersionVector> ver;
    const Frontiers& heads = d_.oplog_.frontiers();
    bool on_heads = static_cast<size_t>(heads.end() - heads.begin()) == c.deps.size();
    for (const ID& dep : c.deps)
      if (on_heads && std::find(heads.begin(), heads.end(), dep) == heads.end()) on_heads = false;
    if (!on_heads) {
      ver = d_.oplog_.vv_of_deps(c.deps);
      ver->extend_to_include_end_id(c.id);
      ff = *ver == vv;
    }
    // Containers touched by ops the author had not seen. A list or text container that none
    // of them touched is exactly at the author's version, so positions apply directly.
    std::optional<std::unordered_set<uint32_t>> unseen;
    auto touched_by_unseen = [&](uint32_t container) {
      if (!unseen) {
        unseen.emplace();
        for (const auto& [peer, end] : vv) {
          Counter seen = ver->get(peer);
          if (seen >= end) continue;
          d_.oplog_.for_each_change_from(peer, seen, [&](const Change& u) {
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
      d_.register_children(op);
      IdFull id(c.id.peer, op.counter, c.lamport + static_cast<Lamport>(op.counter - c.id.counter));
      if (op.container != last_container) {
        last_container = op.container;
        bool is_map = d_.container_type(op.container).kind() == ContainerKind::Map;
        last_direct =
            is_map || !(dirty_.count(op.container) || (!ff && touched_by_unseen(op.container)));
        if (!last_direct) {
          fresh_texts_.install(op.container);
          dirty_.try_emplace(op.container, vv);
        } else {
          touched_.insert(op.container);
        }
        builder = last_direct && !is_map ? fresh_texts_.builder(op.container) : nullptr;
      }
      if (!last_direct) continue;
      if (builder && !FreshTexts::is_plain_edit(op)) {
        fresh_texts_.install(op.container);
        builder = nullptr;
      }
      auto r = builder ? FreshTexts::apply(*builder, op, id) : d_.apply_to_state(op, id);
      if (!r) {
        error_ = r.error();
        return;
      }
    }
  }

  // History, registry and the touched states go back to what they were; the pending store was
  // never changed.
  void roll_back() {
    d_.oplog_.rollback_import();
    {
      RankedGuard g(d_.registry_mu_);
      ContainerRegistry& r = d_.registry_;
      for (size_t i = registry_size_; i < r.containers.size(); ++i)
        r.index.erase(r.containers[i].id, r.id_at());
      r.containers.resize(registry_size_);
      for (auto it = registry_undo_.rbegin(); it != registry_undo_.rend(); ++it) {
        r.containers[it->idx].parent = it->parent;
        r.containers[it->idx].depth = it->depth;
      }
    }
    if (d_.states_.size() > registry_size_) d_.states_.resize(registry_size_);
    for (const auto& [c, v] : dirty_) touched_.insert(c);
    std::erase_if(touched_, [&](uint32_t c) { return c >= registry_size_; });
    (void)d_.rebuild_states(touched_);
    d_.recompute_removed();
  }

  DocInner& d_;
  size_t registry_size_ = 0;
  std::vector<ContainerRegistry::Undo> registry_undo_;
  std::unordered_set<uint32_t> touched_;
  FreshTexts fresh_texts_;
  ImportStatus status_;
  // List and text containers left behind for a merge, with the version their states are at.
  std::unordered_map<uint32_t, VersionVector> dirty_;
  std::optional<ZuvoError> error_;
};

Result<ImportStatus, ZuvoError> DocInner::import_batch(ImportBatch batch) {
  ContentChange changing(*this);
  {
    RankedGuard t(txn_mu_);
    if (txns_.state_has_ops && !auto_commit) return ZuvoError::ImportWhenInTxn();
  }
  Result<ImportStatus, ZuvoError> result = ImportStatus{};
  barrier([&] {
    RankedGuard o(oplog_mu_);
    RankedGuard s(state_mu_);
    result = ImportRun(*this).run(std::move(batch));
  });
  return result;
}

Result<void, ZuvoError> DocInner::rebuild_states(const std::unordered_set<uint32_t>& containers) {
  if (containers.empty()) return {};
  content_may_change();
  for (uint32_t c : containers) reset_state(c);
  std::unordered_set<uint32_t> seqs;
  for (const Change* c : oplog_.all_changes_causal()) {
    for (const Op& op : c->ops) {
      if (op.container >= registry_.containers.size() || !containers.count(op.container)) continue;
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

}  // namespace zuvo::doc
