// The container registry: registering containers, their parent links, and which are removed.
#include <algorithm>
#include <tuple>

#include "zuvo/doc/doc_inner.h"

namespace zuvo::doc {

using oplog::ListInsert;
using oplog::MapSet;
using oplog::Op;
using state::ListElem;

// Keeps a table that gives each container id a small index, which the rest of the document uses in
// place of the id. Entries are appended under registry_mu_, with a lookup index beside them, and
// carry a parent link, a depth and a removed flag. Applying an op registers the children it places
// and flags those it displaces; is_alive then climbs the parent links to decide whether a
// container can still be reached. A separate sorted table finds a container's children without
// going through the id lookup.
uint32_t DocInner::register_container(const ContainerID& id, int64_t parent) {
  RankedGuard g(registry_mu_);
  return register_locked(id, parent);
}

// Fills in a parent that was unknown when the container was registered. A parent already set is
// kept, and a root never gets one. The caller holds registry_mu_, and a parent of 0 or more must
// already be registered, because its depth is read here.
void DocInner::link_registered_locked(uint32_t idx, int64_t parent) {
  ContainerInfo& info = registry_.containers[idx];
  if (parent >= 0 && info.parent < 0 && !info.id.is_root()) {
    // The old parent and depth are recorded before they are overwritten, so the undo list holds
    // the values to go back to.
    if (registry_.undo) registry_.undo->push_back({idx, info.parent, info.depth});
    info.parent = parent;
    info.depth = registry_.containers[parent].depth + 1;
  }
}

// Registering an id twice returns the first index and at most adds a missing parent link, so
// callers may repeat it freely. The caller holds registry_mu_.
uint32_t DocInner::register_locked(const ContainerID& id, int64_t parent) {
  if (auto found = registry_.index.find(id, registry_.id_at())) {
    link_registered_locked(*found, parent);
    return *found;
  }
  // The new index is the entry's position in containers, so it must be taken before the push_back.
  uint32_t idx = static_cast<uint32_t>(registry_.containers.size());
  ContainerInfo info;
  info.id = id;
  if (parent >= 0 && !id.is_root()) {
    info.parent = parent;
    info.depth = registry_.containers[parent].depth + 1;
  }
  registry_.containers.push_back(std::move(info));
  registry_.index.insert(id, idx);
  return idx;
}

namespace {

auto created_key(PeerID peer, Counter counter, ContainerType type) {
  return std::make_tuple(peer, counter, type);
}

}  // namespace

const ContainerRegistry::CreatedChild* ContainerRegistry::find_created(const ContainerID& child,
                                                                       uint32_t container) const {
  // Roots are not in this table, and a container registered after the table was built has no range
  // in it. With 3 containers grouped, created_begin has 4 entries: container 2 passes this test,
  // while container 3 gives 4 >= 4 and returns null.
  if (child.is_root() || static_cast<size_t>(container) + 1 >= created_begin.size()) return nullptr;
  const auto key = created_key(child.peer(), child.counter(), child.container_type());
  auto first = created.begin() + created_begin[container];
  auto last = created.begin() + created_begin[container + 1];
  auto it = std::lower_bound(first, last, key, [](const CreatedChild& c, const auto& k) {
    return created_key(c.peer, c.counter, c.type) < k;
  });
  // lower_bound gives the first key not less than the wanted one, so equality still has to be
  // checked.
  if (it == last || created_key(it->peer, it->counter, it->type) != key) return nullptr;
  return &*it;
}

// Builds the table with a counting sort: count the children of each parent, turn the counts into
// offsets, then place them. For created_under {-1, 0, 0, 1} the offsets become {0, 2, 3, 3, 3}, so
// container 0 owns slots 0 and 1, and container 1 owns slot 2.
void ContainerRegistry::group_created_children(const std::vector<int64_t>& created_under) {
  created_begin.assign(containers.size() + 1, 0);
  for (int64_t parent : created_under)
    if (parent >= 0) ++created_begin[parent + 1];
  for (size_t i = 1; i < created_begin.size(); ++i) created_begin[i] += created_begin[i - 1];
  created.assign(created_begin.back(), CreatedChild{});
  // A separate copy of the range starts moves forward as slots fill, which leaves created_begin
  // intact for lookups.
  std::vector<uint32_t> next(created_begin.begin(), created_begin.end() - 1);
  for (size_t idx = 0; idx < created_under.size(); ++idx) {
    if (created_under[idx] < 0) continue;
    const ContainerID& id = containers[idx].id;
    created[next[created_under[idx]]++] = {id.peer(), id.counter(), id.container_type(),
                                           static_cast<uint32_t>(idx)};
  }
  // find_created does a binary search by this same key, so each range must be sorted with it.
  for (size_t i = 0; i + 1 < created_begin.size(); ++i)
    std::sort(created.begin() + created_begin[i], created.begin() + created_begin[i + 1],
              [](const CreatedChild& a, const CreatedChild& b) {
                return created_key(a.peer, a.counter, a.type) <
                       created_key(b.peer, b.counter, b.type);
              });
}

uint32_t DocInner::child_index(const ContainerID& id, uint32_t holder) {
  if (const ContainerRegistry::CreatedChild* c = registry_.find_created(id, holder))
    return c->index;
  // Passing -1 leaves the parent link as it is: the holder is not recorded here.
  return register_container(id, -1);
}

std::optional<uint32_t> DocInner::find_container(const ContainerID& id) const {
  RankedGuard g(registry_mu_);
  return registry_.index.find(id, registry_.id_at());
}

ContainerID DocInner::container_id(uint32_t idx) const {
  RankedGuard g(registry_mu_);
  return registry_.containers[idx].id;
}

ContainerType DocInner::container_type(uint32_t idx) const {
  RankedGuard g(registry_mu_);
  return registry_.containers[idx].id.container_type();
}

bool DocInner::is_alive(uint32_t idx) const {
  RankedGuard g(registry_mu_);
  // Parents from damaged input may form a cycle; a walk longer than the registry is one.
  size_t steps = 0;
  // One removed ancestor makes the whole subtree dead. A chain that ends at a container with no
  // known parent counts as alive.
  for (int64_t i = idx; i >= 0 && steps <= registry_.containers.size(); ++steps) {
    const ContainerInfo& info = registry_.containers[i];
    if (info.id.is_root()) return true;
    if (info.removed) return false;
    i = info.parent;
  }
  return true;
}

// Flags only the container itself, since is_alive finds its descendants dead through their parent
// links. Plain values and unregistered ids are ignored.
void DocInner::mark_removed(const ZuvoValue& v) {
  if (const ContainerID* cid = v.as_container()) {
    if (auto idx = find_container(*cid)) {
      RankedGuard g(registry_mu_);
      registry_.containers[*idx].removed = true;
    }
  }
}

void DocInner::register_children(const Op& op) {
  auto reg = [&](const ZuvoValue& v) {
    if (const ContainerID* cid = v.as_container()) {
      uint32_t idx = register_container(*cid, op.container);
      RankedGuard g(registry_mu_);
      // A container placed again by a later op comes back to life, so an earlier removed flag is
      // cleared.
      registry_.containers[idx].removed = false;
    }
  };
  if (auto* m = std::get_if<MapSet>(&op.content)) {
    if (m->value) reg(*m->value);
  } else if (auto* l = std::get_if<ListInsert>(&op.content)) {
    for (const ZuvoValue& v : l->values) reg(v);
  }
}

// Rebuilds the removed flags from what the states hold now: a container that no map entry or list
// element refers to is removed.
void DocInner::recompute_removed() {
  std::vector<bool> held(registry_.containers.size(), false);
  auto hold = [&](const ZuvoValue& v) {
    if (const ContainerID* cid = v.as_container())
      if (auto idx = find_container(*cid)) held[*idx] = true;
  };
  for (auto& box : states_) {
    if (!box) continue;
    if (box->map)
      for (auto& [k, e] : box->map->entries)
        if (e.value) hold(*e.value);
    if (box->list) box->list->tree.for_each([&](const ListElem& el) { hold(el.value); });
  }
  // The guard comes after the walk above because find_container takes registry_mu_ itself.
  RankedGuard g(registry_mu_);
  if (lazy_.encoded_left > 0) {
    // A container whose entry is still encoded holds what the table placed under it.
    for (size_t i = 0; i < registry_.containers.size() && i < held.size(); ++i) {
      const int64_t p = registry_.containers[i].parent;
      if (p >= 0 && i < lazy_.placed_by_table.size() && lazy_.placed_by_table[i] &&
          has_encoded_state(static_cast<uint32_t>(p)))
        held[i] = true;
    }
  }
  if (lazy_.from_history_left > 0) {
    // One whose state the history has not built yet holds what its ops placed under it.
    for (size_t i = 0; i < registry_.containers.size() && i < held.size(); ++i) {
      const int64_t p = registry_.containers[i].parent;
      if (p >= 0 && from_history(static_cast<uint32_t>(p))) held[i] = true;
    }
  }
  // The flag is written both ways, so a container that is held again loses an old mark. Roots have
  // no holder and are skipped.
  for (size_t i = 0; i < registry_.containers.size() && i < held.size(); ++i)
    if (!registry_.containers[i].id.is_root()) registry_.containers[i].removed = !held[i];
}

}  // namespace zuvo::doc
