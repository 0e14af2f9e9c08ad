/*
 * Holds a set of IDs with at most one per peer, as nothing, one inline ID, or a shared vector
 * sorted by peer. Since other objects may hold the same vector, push and remove clone it before
 * writing when its use count is not 1. Readers go through ids(), which shows the three forms as
 * one span, and lookup and equality depend on the sort order. remove finishes with normalize, so a
 * list that shrinks to one or zero entries returns to the smaller form.
 */
#include "zuvo/common/frontiers.h"

#include <algorithm>

namespace zuvo {

namespace {

using List = std::vector<ID>;

bool by_peer(const ID& id, PeerID peer) { return id.peer < peer; }

}  // namespace

// Going through push lets the input be unsorted or repeat a peer: 3@7 followed by 5@7 leaves just
// 5@7.
Frontiers::Frontiers(std::initializer_list<ID> ids) {
  for (const ID& id : ids) push(id);
}

Frontiers::Frontiers(std::span<const ID> ids) {
  for (const ID& id : ids) push(id);
}

void Frontiers::push(ID id) {
  if (empty()) {
    rep_ = id;
    return;
  }
  if (ID* single = std::get_if<ID>(&rep_)) {
    if (single->peer == id.peer) {
      single->counter = std::max(single->counter, id.counter);
      return;
    }
    auto list = std::make_shared<List>();
    list->reserve(2);
    if (single->peer < id.peer) {
      list->push_back(*single);
      list->push_back(id);
    } else {
      list->push_back(id);
      list->push_back(*single);
    }
    rep_ = std::move(list);
    return;
  }
  auto& shared = std::get<std::shared_ptr<List>>(rep_);
  auto it = std::lower_bound(shared->begin(), shared->end(), id.peer, by_peer);
  // An equal or newer counter is already held, so return before the clone below and leave a shared
  // list shared.
  if (it != shared->end() && it->peer == id.peer && it->counter >= id.counter) return;
  if (shared.use_count() != 1) {
    // The clone has its own storage, so the position is carried over as an offset; the old
    // iterator would still point into the other holders' list.
    auto offset = it - shared->begin();
    shared = std::make_shared<List>(*shared);
    it = shared->begin() + offset;
  }
  if (it != shared->end() && it->peer == id.peer) {
    it->counter = id.counter;
  } else {
    shared->insert(it, id);
  }
}

// Removes an exact match: with 5@7 held, removing 3@7 changes nothing.
void Frontiers::remove(ID id) {
  if (ID* single = std::get_if<ID>(&rep_)) {
    if (*single == id) rep_ = std::monostate{};
    return;
  }
  auto* shared = std::get_if<std::shared_ptr<List>>(&rep_);
  if (!shared) return;
  auto it = std::lower_bound((*shared)->begin(), (*shared)->end(), id.peer, by_peer);
  if (it == (*shared)->end() || *it != id) return;
  if (shared->use_count() != 1) {
    auto offset = it - (*shared)->begin();
    *shared = std::make_shared<List>(**shared);
    it = (*shared)->begin() + offset;
  }
  (*shared)->erase(it);
  normalize();
}

void Frontiers::normalize() {
  auto* shared = std::get_if<std::shared_ptr<List>>(&rep_);
  if (!shared) return;
  if ((*shared)->empty()) {
    rep_ = std::monostate{};
  } else if ((*shared)->size() == 1) {
    ID only = (*shared)->front();  // copied first: assigning rep_ frees the list
    rep_ = only;
  }
}

void Frontiers::update_frontiers_on_new_change(ID last_id, const Frontiers& deps) {
  // The new change depends on the whole set, so its last ID replaces everything at once. Otherwise
  // the heads it names go and concurrent ones stay.
  if (*this == deps) {
    rep_ = last_id;
    return;
  }
  for (const ID& dep : deps) remove(dep);
  push(last_id);
}

bool Frontiers::contains(ID id) const {
  auto s = ids();
  auto it = std::lower_bound(s.begin(), s.end(), id.peer, by_peer);
  return it != s.end() && *it == id;
}

std::size_t Frontiers::size() const {
  if (empty()) return 0;
  if (std::holds_alternative<ID>(rep_)) return 1;
  return std::get<std::shared_ptr<List>>(rep_)->size();
}

std::span<const ID> Frontiers::ids() const {
  if (const ID* single = std::get_if<ID>(&rep_)) return std::span<const ID>(single, 1);
  if (auto* shared = std::get_if<std::shared_ptr<List>>(&rep_)) return **shared;
  return {};
}

std::vector<ID> Frontiers::to_vec() const {
  auto s = ids();
  return std::vector<ID>(s.begin(), s.end());
}

std::string Frontiers::to_string() const {
  std::string out = "[";
  bool first = true;
  for (const ID& id : ids()) {
    if (!first) out += ", ";
    first = false;
    out += id.to_string();
  }
  return out + "]";
}

std::string Frontiers::debug_string() const { return "Frontiers(" + to_string() + ")"; }

bool operator==(const Frontiers& a, const Frontiers& b) {
  auto x = a.ids();
  auto y = b.ids();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::ostream& operator<<(std::ostream& os, const Frontiers& f) { return os << f.to_string(); }

}  // namespace zuvo
