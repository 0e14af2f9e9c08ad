/*
 * Keeps a sequence in which inserting, erasing and looking up by position or handle take expected
 * logarithmic time. insert and erase cut the tree with split and join it with merge; both call
 * pull on each node whose children changed. Nodes are named by their index in nodes_, and an
 * erased slot is not reused, so other handles stay valid.
 */
#include "kelmo/model/positional_list.h"

#include <algorithm>

namespace kelmo {

// An implicit treap: in-order position is the sequence order, subtree sizes give positions and
// parent links let a handle find its own position.

std::size_t PositionalList::size() const { return size_of(root_); }

std::uint32_t PositionalList::next_priority() {
  // An xorshift step: rng_ must not be zero, since zero would yield nothing but zeros.
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  return static_cast<std::uint32_t>(rng_ >> 32);
}

// The children must be up to date already. The parent link of h itself is left to whoever attaches
// h.
void PositionalList::pull(Handle h) {
  Node& n = nodes_[h];
  n.size = 1 + size_of(n.left) + size_of(n.right);
  if (n.left != kNil) nodes_[n.left].parent = h;
  if (n.right != kNil) nodes_[n.right].parent = h;
}

// Cuts off the first k nodes. If the left subtree has 3 nodes and k is 5, h and its left side make
// 4, so the right side is split at 1.
std::pair<PositionalList::Handle, PositionalList::Handle> PositionalList::split(Handle h,
                                                                                std::size_t k) {
  if (h == kNil) return {kNil, kNil};
  if (size_of(nodes_[h].left) >= k) {
    auto [a, b] = split(nodes_[h].left, k);
    nodes_[h].left = b;
    pull(h);
    return {a, h};
  }
  auto [a, b] = split(nodes_[h].right, k - size_of(nodes_[h].left) - 1);
  nodes_[h].right = a;
  pull(h);
  return {h, b};
}

PositionalList::Handle PositionalList::merge(Handle a, Handle b) {
  if (a == kNil) return b;
  if (b == kNil) return a;
  if (nodes_[a].priority > nodes_[b].priority) {
    nodes_[a].right = merge(nodes_[a].right, b);
    pull(a);
    return a;
  }
  nodes_[b].left = merge(a, nodes_[b].left);
  pull(b);
  return b;
}

PositionalList::Handle PositionalList::insert(std::size_t index, std::size_t payload) {
  index = std::min(index, size());
  const auto h = static_cast<Handle>(nodes_.size());
  Node n;
  n.priority = next_priority();
  n.payload = payload;
  nodes_.push_back(n);
  auto [a, b] = split(root_, index);
  root_ = merge(merge(a, h), b);
  // split and merge can leave an old parent on the new root, and position climbs until it meets
  // kNil.
  nodes_[root_].parent = kNil;
  return h;
}

void PositionalList::erase(Handle h) {
  const std::size_t p = position(h);
  auto [a, rest] = split(root_, p);
  auto [mid, b] = split(rest, 1);
  (void)mid;
  root_ = merge(a, b);
  if (root_ != kNil) nodes_[root_].parent = kNil;
  nodes_[h] = Node{};
}

std::size_t PositionalList::position(Handle h) const {
  std::size_t p = size_of(nodes_[h].left);
  for (Handle child = h, parent = nodes_[h].parent; parent != kNil;
       child = parent, parent = nodes_[parent].parent) {
    // Coming up from a right child, the parent and its left side stand before h: a right child
    // without a left subtree, under a root with 2 nodes on its left, is at 0 + 2 + 1 = 3.
    if (nodes_[parent].right == child) p += size_of(nodes_[parent].left) + 1;
  }
  return p;
}

PositionalList::Handle PositionalList::at(std::size_t index) const {
  Handle h = root_;
  while (h != kNil) {
    const std::size_t left = size_of(nodes_[h].left);
    if (index < left) {
      h = nodes_[h].left;
    } else if (index == left) {
      return h;
    } else {
      index -= left + 1;
      h = nodes_[h].right;
    }
  }
  return kNil;
}

std::vector<std::size_t> PositionalList::payloads() const {
  std::vector<std::size_t> out;
  out.reserve(size());
  std::vector<Handle> stack;
  for (Handle h = root_; h != kNil || !stack.empty();) {
    while (h != kNil) {
      stack.push_back(h);
      h = nodes_[h].left;
    }
    h = stack.back();
    stack.pop_back();
    out.push_back(nodes_[h].payload);
    h = nodes_[h].right;
  }
  return out;
}

}  // namespace kelmo
