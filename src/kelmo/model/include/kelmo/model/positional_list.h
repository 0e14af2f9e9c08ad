#pragma once
// A sequence addressed both by position and by handle: insert at an index, find the index of an
// element, erase it, all in O(log n). Working block orders use it so that long mutation lists on
// long pages stay fast.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelmo {

class PositionalList {
 public:
  using Handle = std::uint32_t;

  std::size_t size() const;
  // Inserts at `index`, or at the end when `index` is past it.
  Handle insert(std::size_t index, std::size_t payload);
  // `h` must be live.
  void erase(Handle h);
  std::size_t position(Handle h) const;
  // `index` must be below size().
  Handle at(std::size_t index) const;
  std::size_t payload(Handle h) const { return nodes_[h].payload; }
  std::vector<std::size_t> payloads() const;

 private:
  static constexpr Handle kNil = UINT32_MAX;
  struct Node {
    Handle left = kNil;
    Handle right = kNil;
    Handle parent = kNil;
    std::uint32_t size = 1;
    std::uint32_t priority = 0;
    std::size_t payload = 0;
  };

  std::uint32_t size_of(Handle h) const { return h == kNil ? 0 : nodes_[h].size; }
  void pull(Handle h);
  std::pair<Handle, Handle> split(Handle h, std::size_t k);
  Handle merge(Handle a, Handle b);
  std::uint32_t next_priority();

  std::vector<Node> nodes_;
  Handle root_ = kNil;
  std::uint64_t rng_ = 0x9E3779B97F4A7C15ULL;
};

}  // namespace kelmo
