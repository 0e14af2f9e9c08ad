/*
 * Maps peers to exclusive end counters in a vector sorted by peer. Lookups and edits go through
 * find, which returns the insertion point for an absent peer, and merge walks two sorted vectors
 * side by side. Comparisons and diffs share zip_ends, where a missing peer counts as end 0, so an
 * explicit 0 and an absent entry compare equal.
 */
#include "zuvo/common/version_vector.h"

#include <algorithm>

namespace zuvo {

// Entries may come in any order; for a repeated peer the last one wins.
VersionVector::VersionVector(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) set_end(e.first, e.second);
}

// Branch-free binary search: peers are random, so a branchy search mispredicts at every step.
std::vector<VersionVector::Entry>::const_iterator VersionVector::find(PeerID peer) const {
  std::size_t len = entries_.size();
  if (len == 0) return entries_.end();
  const Entry* base = entries_.data();
  // The answer stays within base and the len entries from it. With peers 2, 5, 8 and target 6,
  // base moves to 5, then to 8.
  while (len > 1) {
    std::size_t half = len / 2;
    base = base[half - 1].first < peer ? base + half : base;
    len -= half;
  }
  // One candidate is left. If it is still below the target, the insertion point is one past it:
  // target 9 in the list above gives end().
  if (base->first < peer) ++base;
  return entries_.begin() + (base - entries_.data());
}

std::vector<VersionVector::Entry>::iterator VersionVector::find(PeerID peer) {
  auto it = static_cast<const VersionVector*>(this)->find(peer);
  return entries_.begin() + (it - entries_.cbegin());
}

void VersionVector::set_end(PeerID peer, Counter end) {
  auto it = find(peer);
  if (it != entries_.end() && it->first == peer) {
    it->second = end;
  } else {
    entries_.insert(it, Entry(peer, end));
  }
}

void VersionVector::remove(PeerID peer) {
  auto it = find(peer);
  if (it != entries_.end() && it->first == peer) entries_.erase(it);
}

// id.counter is taken as an exclusive end and can raise an entry but not lower it. An absent peer
// already means 0, so a counter of 0 adds nothing.
void VersionVector::extend_to_include_end_id(ID id) {
  auto it = find(id.peer);
  if (it != entries_.end() && it->first == id.peer) {
    if (id.counter > it->second) it->second = id.counter;
  } else if (id.counter > 0) {
    entries_.insert(it, Entry(id.peer, id.counter));
  }
}

void VersionVector::merge(const VersionVector& other) {
  if (other.entries_.empty()) return;
  std::vector<Entry> out;
  // Reserving the sum covers the case of no common peers, so the loop doesn't reallocate.
  out.reserve(entries_.size() + other.entries_.size());
  auto a = entries_.begin();
  auto b = other.entries_.begin();
  while (a != entries_.end() || b != other.entries_.end()) {
    if (b == other.entries_.end() || (a != entries_.end() && a->first < b->first)) {
      out.push_back(*a++);
    } else if (a == entries_.end() || b->first < a->first) {
      out.push_back(*b++);
    } else {
      out.emplace_back(a->first, std::max(a->second, b->second));
      ++a;
      ++b;
    }
  }
  entries_ = std::move(out);
}

namespace {

// Walks the union of both vectors' peers in order, calling f(peer, left end, right end).
template <typename F>
void zip_ends(const VersionVector& l, const VersionVector& r, F&& f) {
  auto a = l.begin();
  auto b = r.begin();
  while (a != l.end() || b != r.end()) {
    if (b == r.end() || (a != l.end() && a->first < b->first)) {
      f(a->first, a->second, Counter{0});
      ++a;
    } else if (a == l.end() || b->first < a->first) {
      f(b->first, Counter{0}, b->second);
      ++b;
    } else {
      f(a->first, a->second, b->second);
      ++a;
      ++b;
    }
  }
}

}  // namespace

bool VersionVector::includes_vv(const VersionVector& other) const {
  bool ok = true;
  zip_ends(*this, other, [&](PeerID, Counter l, Counter r) {
    if (l < r) ok = false;
  });
  return ok;
}

VersionVectorDiff VersionVector::diff(const VersionVector& other) const {
  VersionVectorDiff d;
  zip_ends(*this, other, [&](PeerID peer, Counter l, Counter r) {
    // Spans run from the smaller end to the larger: with left end 8 and right end 5, left gets
    // 5..8, the counters the other side lacks.
    if (l > r) d.left.emplace_back(peer, r, l);
    if (r > l) d.right.emplace_back(peer, l, r);
  });
  return d;
}

std::vector<IdSpan> VersionVector::sub_iter(const VersionVector& other) const {
  std::vector<IdSpan> out;
  zip_ends(*this, other, [&](PeerID peer, Counter l, Counter r) {
    if (l > r) out.emplace_back(peer, r, l);
  });
  return out;
}

// One peer ahead on either side makes the versions concurrent: {1: 3} against {2: 4} is greater
// for peer 1 and less for peer 2, hence unordered.
std::partial_ordering VersionVector::partial_cmp(const VersionVector& other) const {
  bool greater = false;
  bool less = false;
  zip_ends(*this, other, [&](PeerID, Counter l, Counter r) {
    if (l > r) greater = true;
    if (l < r) less = true;
  });
  if (greater && less) return std::partial_ordering::unordered;
  if (greater) return std::partial_ordering::greater;
  if (less) return std::partial_ordering::less;
  return std::partial_ordering::equivalent;
}

bool operator==(const VersionVector& a, const VersionVector& b) {
  bool eq = true;
  zip_ends(a, b, [&](PeerID, Counter l, Counter r) {
    if (l != r) eq = false;
  });
  return eq;
}

std::string VersionVector::to_string() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [peer, end] : entries_) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(peer) + ": " + std::to_string(end);
  }
  return out + "}";
}

std::ostream& operator<<(std::ostream& os, const VersionVector& vv) { return os << vv.to_string(); }

}  // namespace zuvo
