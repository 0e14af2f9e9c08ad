#pragma once
// ContainerIdIndex: the position of each ContainerID in a list of ids kept elsewhere (a
// registry's vector), found by open addressing over 8-byte slots. The ids are not stored again:
// a slot holds a position and the id's 32-bit hash, and ids are compared only when the hashes
// match. A registry of hundreds of thousands of containers fits in a few megabytes, and a
// lookup costs a cache miss or two instead of a walk over heap nodes.
//
// Callers pass `id_at(position)`, which returns the id stored at a position of their list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zuvo/common/container_id.h"

namespace zuvo {

class ContainerIdIndex {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    slots_.clear();
    size_ = 0;
  }
  // Room for `n` positions without growing.
  void reserve(size_t n) {
    if (n * 4 > slots_.size() * 3) rehash(capacity_for(n));
  }

  template <typename IdAt>
  std::optional<uint32_t> find(const ContainerID& id, const IdAt& id_at) const {
    if (size_ == 0) return std::nullopt;
    const uint32_t h = hash32(id);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos == kEmpty) return std::nullopt;
      if (s.hash == h && id_at(s.pos) == id) return s.pos;
    }
  }

  // Hints for a run of lookups, which changes nothing: prefetch_slot starts loading the slot a
  // lookup of `id` begins at; prefetch_id, once that slot is loaded, starts loading the id it
  // names when it may be `id`. Issued some lookups ahead, they take the cache misses of a large
  // index off the lookups themselves.
  void prefetch_slot(const ContainerID& id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash32(id) & (slots_.size() - 1)]);
  }
  template <typename IdAt>
  void prefetch_id(const ContainerID& id, const IdAt& id_at) const {
    if (slots_.empty()) return;
    const uint32_t h = hash32(id);
    const Slot& s = slots_[h & (slots_.size() - 1)];
    if (s.pos != kEmpty && s.hash == h) __builtin_prefetch(&id_at(s.pos));
  }

  // Adds `pos` as the position of `id`, which the index must not hold yet.
  void insert(const ContainerID& id, uint32_t pos) {
    reserve(size_ + 1);
    place(Slot{pos, hash32(id)});
    ++size_;
  }

  // Removes `id`; false when the index does not hold it.
  template <typename IdAt>
  bool erase(const ContainerID& id, const IdAt& id_at) {
    if (size_ == 0) return false;
    const uint32_t h = hash32(id);
    const size_t mask = slots_.size() - 1;
    size_t hole = h & mask;
    for (;; hole = (hole + 1) & mask) {
      const Slot& s = slots_[hole];
      if (s.pos == kEmpty) return false;
      if (s.hash == h && id_at(s.pos) == id) break;
    }
    // Shift the rest of the run back so that every slot stays reachable from its home.
    for (size_t j = (hole + 1) & mask; slots_[j].pos != kEmpty; j = (j + 1) & mask) {
      const size_t home = slots_[j].hash & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
    return true;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t pos = kEmpty;
    uint32_t hash = 0;
  };

  static uint32_t hash32(const ContainerID& id) {
    const uint64_t h = id.hash();
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  // A power of two keeping the table at most three quarters full.
  static size_t capacity_for(size_t n) {
    size_t cap = 16;
    while (n * 4 > cap * 3) cap *= 2;
    return cap;
  }
  void rehash(size_t cap) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(cap));
    for (const Slot& s : old)
      if (s.pos != kEmpty) place(s);
  }
  void place(Slot s) {
    const size_t mask = slots_.size() - 1;
    size_t i = s.hash & mask;
    while (slots_[i].pos != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace zuvo
