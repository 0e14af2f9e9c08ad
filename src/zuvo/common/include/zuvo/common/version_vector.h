#pragma once
// VersionVector: for each peer, the exclusive end of the operations a document holds (peer -> 7
// means counters 0..=6). A missing entry and an entry of 0 mean the same thing.
//
// Stored as a vector of (peer, end) sorted by peer: lookups are a binary search over a small,
// contiguous array, merges are linear, and iteration order is deterministic.

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zuvo/common/id.h"

namespace zuvo {

struct VersionVectorDiff {
  // Spans the left vector includes and the right one lacks (forward spans, one per peer).
  std::vector<IdSpan> left;
  // Spans the right vector includes and the left one lacks.
  std::vector<IdSpan> right;

  friend bool operator==(const VersionVectorDiff&, const VersionVectorDiff&) = default;
};

class VersionVector {
 public:
  using Entry = std::pair<PeerID, Counter>;
  using const_iterator = std::vector<Entry>::const_iterator;

  VersionVector() = default;
  VersionVector(std::initializer_list<Entry> entries);

  // The peer's end; 0 when missing.
  Counter get(PeerID peer) const {
    auto it = find(peer);
    return it != entries_.end() && it->first == peer ? it->second : 0;
  }
  // The stored entry, if any (may be 0).
  std::optional<Counter> try_get(PeerID peer) const {
    auto it = find(peer);
    if (it != entries_.end() && it->first == peer) return it->second;
    return std::nullopt;
  }
  // The last included counter of the peer (end - 1), nullopt when none is included.
  std::optional<Counter> get_last(PeerID peer) const {
    Counter end = get(peer);
    if (end <= 0) return std::nullopt;
    return end - 1;
  }
  void set_end(PeerID peer, Counter end);
  // Sets the end so that `id` is the last included operation of its peer.
  void set_last(ID id) { set_end(id.peer, id.counter + 1); }
  void remove(PeerID peer);

  // Raises the entry of id.peer to id.counter; adds it only when missing and positive.
  void extend_to_include_end_id(ID id);
  // Raises the end of id.peer to include `id` (end becomes at least id.counter + 1).
  void extend_to_include_last_id(ID id) { extend_to_include_end_id(id.inc(1)); }
  // Raises every end to the larger of the two, adding missing peers.
  void merge(const VersionVector& other);
  void extend_to_include_vv(const VersionVector& other) { merge(other); }

  bool includes_id(ID id) const { return id.counter < get(id.peer); }
  // Whether every end of this is at least the other's.
  bool includes_vv(const VersionVector& other) const;

  VersionVectorDiff diff(const VersionVector& other) const;
  // Spans this includes and `other` lacks.
  std::vector<IdSpan> sub_iter(const VersionVector& other) const;

  // Equal, Greater, Less, or unordered for concurrent vectors; missing entries count as 0.
  std::partial_ordering partial_cmp(const VersionVector& other) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // {42: 7, 1000: 3}
  std::string to_string() const;

  friend bool operator==(const VersionVector& a, const VersionVector& b);

 private:
  std::vector<Entry>::const_iterator find(PeerID peer) const;
  std::vector<Entry>::iterator find(PeerID peer);

  std::vector<Entry> entries_;
};

std::ostream& operator<<(std::ostream& os, const VersionVector& vv);

}  // namespace zuvo
