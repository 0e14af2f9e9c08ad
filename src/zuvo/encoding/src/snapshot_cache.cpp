/*
 * Keeps a document's encoded history and state table between exports, so that an export re-encodes
 * only what changed. `of` finds or replaces the cache hung on the document, and `encode` first
 * adds the new changes to the history, which also yields the containers they touch, then rewrites
 * those containers' entries, or the whole table while the states are not known. A load can fill
 * the cache through `seed` instead. Placements record where each entry sits in the container tree,
 * so that subtrees can be added and removed as parents change. Callers hold the document's
 * `export_cache_mu` around these calls.
 */
#include "zuvo/encoding/snapshot_cache.h"

#include <algorithm>
#include <unordered_set>

namespace zuvo::encoding {

using doc::DocInner;

SnapshotCache& SnapshotCache::of(DocInner& inner) {
  // The cast gives null both for an empty slot and for a cache of another type, and either is
  // replaced like an outdated one.
  auto* cache = dynamic_cast<SnapshotCache*>(inner.export_cache.get());
  // A history that no longer includes what the cache holds was replaced under it.
  if (!cache || cache->epoch_ != inner.history_epoch() || !inner.vv().includes_vv(cache->have_)) {
    auto fresh = std::make_unique<SnapshotCache>();
    fresh->epoch_ = inner.history_epoch();
    cache = fresh.get();
    inner.export_cache = std::move(fresh);
  }
  return *cache;
}

// `loaded` is indexed by the document's container index. If the state table is absent or cannot be
// imported, only the history is kept, and the next `encode` builds all the states again.
void SnapshotCache::seed(ChangeStore store, kv::Segment state_table,
                         std::vector<LoadedPlacement> loaded) {
  history_ = std::move(store);
  have_ = history_.stored_vv();
  // Stays false on the early returns below, so a partly imported table is not taken as a base for
  // updates.
  states_known_ = false;
  states_ = kv::MemKvStore();
  placed_.clear();
  loaded_.clear();
  if (!state_table.owner || !states_.import_all(std::move(state_table))) return;
  // Another writer's frontiers entry would go stale with the first edit; this encoder keeps none.
  auto has_frontiers = states_.contains_key(kv::as_bytes("fr"));
  if (!has_frontiers) return;
  if (*has_frontiers) states_.remove(kv::as_bytes("fr"));
  loaded_ = std::move(loaded);
  states_known_ = true;
}

// Returns the placement of a container that has an entry in the table, or null. Loaded placements
// are turned into full ones on first request, which saves building an id-keyed map for a whole
// loaded document.
SnapshotCache::Placement* SnapshotCache::find_placed(DocInner& d, const ContainerID& id) {
  if (auto it = placed_.find(id); it != placed_.end()) return &it->second;
  if (loaded_.empty()) return nullptr;
  auto idx = d.find_container(id);
  // Containers registered after the load have indexes past the end of `loaded_`.
  if (!idx || *idx >= loaded_.size()) return nullptr;
  LoadedPlacement& l = loaded_[*idx];
  if (l.parent == LoadedPlacement::kNotInTable) return nullptr;
  Placement p;
  p.depth = l.depth;
  // A negative parent marks a root, whose `parent` stays unset. `children` stays unset too, which
  // tells callers to read them from the stored entry.
  if (l.parent >= 0) p.parent = d.container_id(static_cast<uint32_t>(l.parent));
  // Each loaded placement is handed over once. Otherwise a container erased from `placed_` by
  // `remove_subtree` would be found again here.
  l.parent = LoadedPlacement::kNotInTable;
  return &placed_.emplace(id, std::move(p)).first->second;
}

// The history goes first because it supplies `touched`. After an error the cache must be dropped:
// `have_` may already cover changes whose states were not updated, and a later call would not list
// them as touched.
Result<SnapshotCache::Sections, ZuvoError> SnapshotCache::encode(DocInner& inner) {
  Sections out;
  std::vector<ContainerID> touched;
  ZUVO_ASSIGN_OR_RETURN(out.oplog, encode_history(inner, &touched));
  if (states_known_) {
    ZUVO_ASSIGN_OR_RETURN(out.state, update_states(inner, touched));
  } else {
    ZUVO_ASSIGN_OR_RETURN(out.state, encode_all_states(inner));
  }
  return out;
}

Result<kv::Segments, ZuvoError> SnapshotCache::encode_history(DocInner& inner,
                                                              std::vector<ContainerID>* touched) {
  VersionVector vv;
  Frontiers frontiers;
  // Exports only the changes past `have_` and fills in the version and frontiers that the encoded
  // history is then labelled with.
  ChangeBatch batch = inner.export_changes(have_, &vv, &frontiers);
  history_.insert_batch(batch, /*split=*/true);
  *touched = std::move(batch.containers);
  have_ = vv;
  return history_.encode_all_segments(vv, frontiers, /*drop_decoded=*/true);
}

Result<kv::Segments, ZuvoError> SnapshotCache::encode_all_states(DocInner& inner) {
  states_ = kv::MemKvStore();
  placed_.clear();
  loaded_.clear();
  Result<void, ZuvoError> placed = inner.read([&](DocInner& d) -> Result<void, ZuvoError> {
    std::vector<ContainerID> roots;
    d.for_each_root([&](const ContainerID& id, uint32_t) { roots.push_back(id); });
    // Roots sit at depth 1, their children at 2, and so on.
    for (const ContainerID& root : roots) ZUVO_TRY(place_subtree(d, root, 1, std::nullopt));
    return {};
  });
  if (!placed) return placed.error();
  // Set only once every root is placed; a failure part way leaves it false, so the table would be
  // built from nothing again.
  states_known_ = true;
  return states_.export_segments();
}

Result<kv::Segments, ZuvoError> SnapshotCache::update_states(
    DocInner& inner, const std::vector<ContainerID>& touched) {
  Result<void, ZuvoError> updated = inner.read([&](DocInner& d) -> Result<void, ZuvoError> {
    for (const ContainerID& id : touched) {
      Placement* placement = find_placed(d, id);
      // Not in the table: unreachable, or placed below when the container holding it is.
      if (!placement) continue;
      auto idx = d.find_container(id);
      if (!idx) continue;
      const uint64_t depth = placement->depth;
      EncodedEntry fresh = encode_container_entry(d, *idx, id, depth, placement->parent);
      std::vector<ContainerID> before;
      if (placement->children) {
        before = std::move(*placement->children);
      } else {
        // Must be read before the `set` below overwrites the entry that lists the old children.
        ZUVO_ASSIGN_OR_RETURN(before, stored_children(id));
      }
      ZUVO_TRY(states_.set(ByteView(id.to_bytes()), ByteView(fresh.entry)));
      std::vector<ContainerID> now = fresh.children;
      placement->children = std::move(fresh.children);
      // This comparison also sees order. A mere reordering gets past it, but then the two sets
      // hold the same ids and nothing is placed or removed.
      if (before == now) continue;
      std::unordered_set<ContainerID, ContainerIDHash> kept(now.begin(), now.end());
      std::unordered_set<ContainerID, ContainerIDHash> had(before.begin(), before.end());
      for (const ContainerID& child : before) {
        if (kept.count(child)) continue;
        Placement* p = find_placed(d, child);
        // A child whose placement names another parent is left alone.
        if (p && p->parent == id) ZUVO_TRY(remove_subtree(d, child));
      }
      // With children A, B before and B, C now, A's subtree was removed above, B keeps its entry
      // and only C is placed.
      for (const ContainerID& child : now)
        if (!had.count(child)) ZUVO_TRY(place_subtree(d, child, depth + 1, id));
    }
    // Roots registered since the last export get their entries too.
    std::vector<ContainerID> roots;
    d.for_each_root([&](const ContainerID& id, uint32_t) { roots.push_back(id); });
    for (const ContainerID& root : roots)
      if (!find_placed(d, root)) ZUVO_TRY(place_subtree(d, root, 1, std::nullopt));
    return {};
  });
  if (!updated) return updated.error();
  return states_.export_segments();
}

Result<void, ZuvoError> SnapshotCache::place_subtree(DocInner& d, const ContainerID& id,
                                                     uint64_t depth,
                                                     std::optional<ContainerID> parent) {
  struct Visit {
    ContainerID id;
    uint64_t depth;
    std::optional<ContainerID> parent;
  };
  // Parents are handled before their children, and a queue in place of recursion keeps deep
  // nesting off the call stack.
  std::vector<Visit> queue{{id, depth, std::move(parent)}};
  for (size_t qi = 0; qi < queue.size(); ++qi) {
    // A copy, since pushing children may reallocate the queue.
    Visit v = queue[qi];
    // Containers that already have an entry are skipped with everything below them, which also
    // absorbs duplicates in the queue.
    if (find_placed(d, v.id)) continue;
    auto idx = d.find_container(v.id);
    if (!idx) continue;
    EncodedEntry e = encode_container_entry(d, *idx, v.id, v.depth, v.parent);
    ZUVO_TRY(states_.set(ByteView(v.id.to_bytes()), ByteView(e.entry)));
    // Must come before `e.children` is moved into the placement.
    for (const ContainerID& child : e.children) queue.push_back({child, v.depth + 1, v.id});
    Placement& p = placed_[v.id];
    p.depth = v.depth;
    p.parent = v.parent;
    p.children = std::move(e.children);
  }
  return {};
}

Result<void, ZuvoError> SnapshotCache::remove_subtree(DocInner& d, const ContainerID& id) {
  std::vector<ContainerID> stack{id};
  while (!stack.empty()) {
    ContainerID cid = std::move(stack.back());
    stack.pop_back();
    Placement* placement = find_placed(d, cid);
    if (!placement) continue;
    std::vector<ContainerID> children;
    if (placement->children) {
      // Taken out before the erase below, which destroys the placement.
      children = std::move(*placement->children);
    } else {
      ZUVO_ASSIGN_OR_RETURN(children, stored_children(cid));
    }
    states_.remove(ByteView(cid.to_bytes()));
    placed_.erase(cid);
    for (const ContainerID& child : children) {
      Placement* p = find_placed(d, child);
      // Follows only children still placed under the container just removed.
      if (p && p->parent == cid) stack.push_back(child);
    }
  }
  return {};
}

// Lists the children named by the entry as last stored, not by the live document. A missing entry
// gives an empty list, as does a value that is neither map nor list.
Result<std::vector<ContainerID>, ZuvoError> SnapshotCache::stored_children(const ContainerID& id) {
  std::vector<ContainerID> out;
  const std::vector<uint8_t> key = id.to_bytes();
  ZUVO_ASSIGN_OR_RETURN(std::optional<Bytes> entry, states_.get(ByteView(key)));
  if (!entry) return out;
  ZUVO_ASSIGN_OR_RETURN(DecodedContainer c, decode_container_entry(ByteView(key), ByteView(*entry)));
  auto add = [&](const ZuvoValue& v) {
    if (const ContainerID* child = v.as_container()) out.push_back(*child);
  };
  if (const ZuvoMapValue* m = c.value.as_map()) {
    for (const auto& [k, v] : *m) add(v);
  } else if (const ZuvoListValue* l = c.value.as_list()) {
    for (const ZuvoValue& v : *l) add(v);
  }
  return out;
}

}  // namespace zuvo::encoding
