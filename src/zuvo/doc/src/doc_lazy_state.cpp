// A snapshot installed without replaying its history, and the states built from it when first
// needed: decoded from their entries, or built from the history.
#include <algorithm>

#include "zuvo/doc/doc_inner.h"

namespace zuvo::doc {

using oplog::Change;
using oplog::OpLog;
using state::ListState;
using state::MapState;
using state::TextState;

ContainerStateBox& DocInner::state(uint32_t idx) {
  if (states_.size() <= idx) states_.resize(idx + 1);
  if (!states_[idx] && has_encoded_state(idx)) decode_encoded_state(idx);
  if (!states_[idx] && from_history(idx)) build_states_from_history();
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

bool DocInner::visit_encoded_map(uint32_t idx, const EncodedMapVisitor& f) {
  if (idx < states_.size() && states_[idx]) return false;
  if (!has_encoded_state(idx) || lazy_.source.map_reader == nullptr) return false;
  // `f` runs under the state lock, so it cannot read the document (and change the entries).
  if (lazy_.peeked_map != idx) {
    // read_encoded_map turns down what is not a map.
    if (lazy_.peeked_before.size() <= idx) lazy_.peeked_before.resize(lazy_.encoded.size(), false);
    if (lazy_.peeked_before[idx]) return false;
    lazy_.peeked_before[idx] = true;
    lazy_.peeked_map = LazyStates::kNoMap;
    lazy_.peeked.memo = {};
    if (!read_encoded_map(idx, lazy_.peeked)) return false;
    lazy_.peeked_map = idx;
  }
  for (const auto& [k, v] : lazy_.peeked.live) f(k, v);
  return true;
}

bool DocInner::read_encoded_map(uint32_t idx, EncodedMapScratch& scratch) {
  scratch.live.clear();
  if (container_type(idx).kind() != ContainerKind::Map) return false;
  return read_encoded_map_of_map(idx, scratch);
}

bool DocInner::read_encoded_map_of_map(uint32_t idx, EncodedMapScratch& scratch) const {
  scratch.live.clear();
  if (idx < states_.size() && states_[idx]) return false;
  if (!has_encoded_state(idx) || lazy_.source.map_reader == nullptr) return false;
  if (!lazy_.source.map_reader(*this, idx, lazy_.encoded[idx], scratch)) {
    scratch.live.clear();
    return false;
  }
  return true;
}

void DocInner::reset_state(uint32_t idx) {
  if (idx < states_.size()) states_[idx].reset();
  if (from_history(idx)) {
    lazy_.from_history[idx] = false;
    if (--lazy_.from_history_left == 0) lazy_.from_history = {};
  }
  if (idx == lazy_.peeked_map) {
    lazy_.peeked_map = LazyStates::kNoMap;
    lazy_.peeked.live.clear();
  }
  if (has_encoded_state(idx)) {
    lazy_.encoded[idx] = ByteView();
    if (--lazy_.encoded_left == 0) drop_encoded_states();
  }
}

void DocInner::drop_encoded_states() {
  lazy_.encoded.clear();
  lazy_.encoded.shrink_to_fit();
  lazy_.placed_by_table.clear();
  lazy_.placed_by_table.shrink_to_fit();
  lazy_.encoded_left = 0;
  lazy_.peeked_map = LazyStates::kNoMap;
  lazy_.peeked.live.clear();
  lazy_.peeked_before.clear();
  lazy_.peeked_before.shrink_to_fit();
  lazy_.source = {};
}

void DocInner::decode_encoded_state(uint32_t idx) {
  const ByteView entry = lazy_.encoded[idx];
  auto decoded = lazy_.source.decoder(*this, idx, entry);
  // Keep the bytes alive until the decoder is done with them.
  std::shared_ptr<const void> owner = lazy_.source.owner;
  reset_state(idx);
  if (decoded) {
    (*decoded)->type = container_type(idx);
    states_[idx] = std::move(*decoded);
    return;
  }
  // Damaged input that passed the checksums: the history holds the same content.
  (void)rebuild_states({idx});
}

void DocInner::build_states_from_history() {
  std::unordered_set<uint32_t> pending;
  for (uint32_t i = 0; i < lazy_.from_history.size(); ++i)
    if (lazy_.from_history[i]) pending.insert(i);
  lazy_.from_history = {};
  lazy_.from_history_left = 0;
  (void)rebuild_states(pending);
}

void DocInner::decode_encoded_states_of(std::span<const uint32_t> containers) {
  if (lazy_.from_history_left > 0) {
    for (uint32_t c : containers)
      if (from_history(c)) {
        build_states_from_history();
        break;
      }
  }
  for (uint32_t c : containers) {
    if (lazy_.encoded_left == 0) return;
    if (has_encoded_state(c) && (c >= states_.size() || !states_[c])) (void)state(c);
  }
}

namespace {

bool state_is_empty(const ContainerStateBox& box) {
  if (box.map) return box.map->entries.empty();
  if (box.list) return box.list->len() == 0;
  if (box.text) return box.text->len_entity() == 0;
  return true;
}

}  // namespace

// Loaded trees deeper than this (only damaged input) have their links ordered by a sort.
constexpr uint32_t kBucketedDepths = 4096;

// One load, with the log and the state locked by the caller: the loaded containers join the
// registry, are linked to their parents and to the children the history created, the history
// is adopted, and each container's state is installed, left as its entry or left to the
// history. Nothing here can fail once the document is found empty, so nothing needs undoing.
class SnapshotInstall {
 public:
  SnapshotInstall(DocInner& d, std::vector<SnapshotContainer>& list) : d_(d), list_(list) {}

  Result<void, ZuvoError> check_empty() const {
    if (!d_.oplog_.frontiers().empty())
      return ZuvoError::DecodeError("decode_snapshot: oplog frontiers must be empty before import");
    if (!d_.oplog_.is_empty() || !d_.oplog_.vv().empty() || !d_.oplog_.pending.empty())
      return ZuvoError::DecodeError("decode_snapshot: cannot import snapshot into a non-empty doc");
    for (const auto& box : d_.states_) {
      if (box && !state_is_empty(*box))
        return ZuvoError::DecodeError("State is not empty, cannot import snapshot directly");
    }
    return {};
  }

  // Handles may already name some containers (a root read before loading): they keep their
  // indices. A fresh document takes the list as its registry, in order, with `index`.
  void register_containers(ContainerIdIndex index) {
    map_.resize(list_.size());
    bool adopted = false;
    {
      RankedGuard g(d_.registry_mu_);
      ContainerRegistry& r = d_.registry_;
      if (!(r.containers.empty() && index.size() == list_.size())) {
        r.containers.reserve(r.containers.size() + list_.size());
        r.index.reserve(r.containers.size() + list_.size());
      } else {
        r.containers.resize(list_.size());
        for (size_t i = 0; i < list_.size(); ++i) {
          r.containers[i].id = list_[i].id;
          map_[i] = static_cast<uint32_t>(i);
        }
        r.index = std::move(index);
        adopted = true;
      }
    }
    if (!adopted)
      for (size_t i = 0; i < list_.size(); ++i) map_[i] = d_.register_container(list_[i].id, -1);
  }

  // Every container is registered now: they are linked by index, parents before children (so
  // that depths come out right), as register_container would.
  void link_parents() {
    std::vector<uint32_t> linked;
    uint32_t max_depth = 0;
    for (uint32_t i = 0; i < list_.size(); ++i) {
      if (list_[i].parent >= 0 && static_cast<size_t>(list_[i].parent) < list_.size()) {
        linked.push_back(i);
        max_depth = std::max(max_depth, list_[i].depth);
      }
    }
    if (max_depth < kBucketedDepths) {
      // A tree has a handful of levels: bucketed by depth, in one pass.
      std::vector<uint32_t> start(max_depth + 2, 0);
      for (uint32_t i : linked) ++start[list_[i].depth + 1];
      for (size_t depth = 1; depth < start.size(); ++depth) start[depth] += start[depth - 1];
      std::vector<uint32_t> by_depth(linked.size());
      for (uint32_t i : linked) by_depth[start[list_[i].depth]++] = i;
      linked = std::move(by_depth);
    } else {
      std::sort(linked.begin(), linked.end(),
                [&](uint32_t a, uint32_t b) { return list_[a].depth < list_[b].depth; });
    }
    RankedGuard g(d_.registry_mu_);
    std::vector<ContainerInfo>& containers = d_.registry_.containers;
    for (uint32_t i : linked) {
      ContainerInfo& info = containers[map_[i]];
      if (info.parent >= 0 || info.id.is_root()) continue;
      const int64_t parent = map_[list_[i].parent];
      info.parent = parent;
      info.depth = containers[parent].depth + 1;
    }
  }

  // Children the history created, under the containers their ops act on.
  void place_created_children(const std::vector<SnapshotChild>& children) {
    RankedGuard g(d_.registry_mu_);
    ContainerRegistry& r = d_.registry_;
    // By registry index: the container the history created it under, or -1. A container
    // created twice (damaged input) counts under the last.
    std::vector<int64_t> created_under(r.containers.size(), -1);
    for (const SnapshotChild& c : children) {
      if (c.parent >= list_.size()) continue;
      uint32_t idx;
      if (c.index < list_.size()) {
        idx = map_[c.index];
        d_.link_registered_locked(idx, map_[c.parent]);
      } else {
        idx = d_.register_locked(c.id, map_[c.parent]);
      }
      r.containers[idx].removed = false;
      if (created_under.size() < r.containers.size()) created_under.resize(r.containers.size(), -1);
      created_under[idx] = map_[c.parent];
    }
    r.group_created_children(created_under);
  }

  void adopt_history(OpLog log, HistoryBlockDecoder blocks) {
    d_.oplog_.adopt_history(std::move(log));
    d_.oplog_.set_block_decoder(
        [&d = d_, blocks](std::span<const uint8_t> bytes) -> std::optional<std::vector<Change>> {
          auto decoded = blocks(d, bytes);
          if (!decoded) return std::nullopt;
          return std::move(*decoded);
        });
  }

  // Each container's state: installed as it is, kept as its entry until first used, or, without
  // either, left to the history when the history touches it.
  void install_states(EncodedStates encoded) {
    d_.drop_encoded_states();
    LazyStates& lazy = d_.lazy_;
    auto& states = d_.states_;
    const size_t registered = d_.registry_.containers.size();
    lazy.from_history = {};
    lazy.from_history_left = 0;
    for (size_t i = 0; i < list_.size(); ++i) {
      uint32_t idx = map_[i];
      if (list_[i].encoded.data() != nullptr && encoded.decoder != nullptr) {
        if (lazy.encoded.empty()) {
          lazy.encoded.resize(registered);
          lazy.placed_by_table.resize(registered, false);
        }
        // A root read before loading has an empty state box; the entry replaces it.
        if (idx < states.size()) states[idx].reset();
        lazy.encoded[idx] = list_[i].encoded;
        lazy.placed_by_table[idx] = true;
        ++lazy.encoded_left;
        continue;
      }
      if (list_[i].state) {
        if (states.size() <= idx) states.resize(idx + 1);
        list_[i].state->type = list_[i].id.container_type();
        states[idx] = std::move(list_[i].state);
        continue;
      }
      // Without a state (containers no longer reachable are not in a snapshot's state table)
      // the history is the only source; it is read when the container is first needed.
      if (!list_[i].from_history) continue;
      if (lazy.from_history.empty()) lazy.from_history.resize(registered, false);
      if (idx < states.size()) states[idx].reset();
      if (!lazy.from_history[idx]) ++lazy.from_history_left;
      lazy.from_history[idx] = true;
    }
    if (lazy.encoded_left > 0) lazy.source = std::move(encoded);
    d_.recompute_removed();
  }

  std::vector<uint32_t> take_map() { return std::move(map_); }

 private:
  DocInner& d_;
  std::vector<SnapshotContainer>& list_;
  std::vector<uint32_t> map_;  // registry index of each container of the list
};

Result<void, ZuvoError> DocInner::load_snapshot(std::vector<SnapshotContainer> list,
                                                std::vector<SnapshotChild> children, OpLog log,
                                                HistoryBlockDecoder blocks, EncodedStates encoded,
                                                ContainerIdIndex index,
                                                std::vector<uint32_t>* registry_index) {
  ContentChange changing(*this);
  {
    RankedGuard t(txn_mu_);
    if (txns_.state_has_ops && !auto_commit) return ZuvoError::DecodeError("State is in txn");
  }
  Result<void, ZuvoError> result;
  barrier([&] {
    RankedGuard o(oplog_mu_);
    RankedGuard s(state_mu_);
    ++history_epoch_;
    SnapshotInstall install(*this, list);
    result = install.check_empty();
    if (!result) return;
    txns_.next_hint.reset();
    install.register_containers(std::move(index));
    install.link_parents();
    install.place_created_children(children);
    install.adopt_history(std::move(log), blocks);
    install.install_states(std::move(encoded));
    if (registry_index) *registry_index = install.take_map();
  });
  return result;
}

}  // namespace zuvo::doc
