#pragma once
// SeqTree: an order-statistics B+tree over a sequence of elements.
//
// Every element reports a Metric (a few additive lengths, e.g. Unicode scalars, UTF-8 bytes,
// UTF-16 units and entities for text). Internal nodes cache the Metric of each child, so finding
// the element at a position in any dimension, and computing the position of an element, are
// walks down or up the tree: O(log n). Leaves are linked for in-order cursors.
//
// Underfull nodes are tolerated (only empty nodes are unlinked); the height stays bounded by the
// number of insertions, which keeps deletion cheap and simple.
//
// Lazy tags: a tree may carry pending updates of its elements, so that updating a whole range is
// O(log n) nodes rather than every element in it. `Tags` supplies the tag type and how tags
// compose and apply (see NoTags for the interface); a node's tag applies to every element below
// it and is newer than any tag further down. Tags never change an element's metric. A path is
// settled (its tags pushed down into the elements of its leaf) before that leaf changes, so
// structural changes never meet a pending tag; readers compose the tags above an element
// (tag_above, for_each_tagged). With NoTags every tag operation compiles away.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zuvo::state {

// The tag policy of a tree without pending updates (lists): an empty tag, stored in no space.
struct NoTags {
  struct Tag {};
  static constexpr bool kActive = false;
  // What an active policy provides (all const, callable from readers):
  //   bool identity(Tag t): t changes nothing (the value a fresh node holds is Tag{});
  //   Tag compose(Tag older, Tag newer): applying older then newer;
  //   void apply(Elem& e, Tag t): applies t to one element.
};

template <typename Elem, typename Metric, typename Tags = NoTags>
class SeqTree {
 public:
  static constexpr int kFanout = 16;
  static constexpr int kLeafCap = 32;
  using Tag = typename Tags::Tag;

  struct Node;
  struct Leaf;
  struct Internal;

  struct Node {
    bool leaf;
    [[no_unique_address]] Tag tag{};  // pending for every element below
    Internal* parent = nullptr;
    explicit Node(bool l) : leaf(l) {}
  };
  struct Leaf : Node {
    std::vector<Elem> elems;
    Leaf* prev = nullptr;
    Leaf* next = nullptr;
    // Leaves start empty: most trees (a short text, a small list) never fill one, and a
    // document holds very many of them. A leaf grows to its full size once it is busy.
    Leaf() : Node(true) {}
  };
  struct Internal : Node {
    int n = 0;
    Node* kids[kFanout + 1];
    Metric sums[kFanout + 1];
    Internal() : Node(false) {}
  };

  // A position in the sequence: element `idx` of `leaf` (idx == size means past its end).
  struct Cursor {
    Leaf* leaf = nullptr;
    int idx = 0;
    bool valid() const { return leaf && idx < static_cast<int>(leaf->elems.size()); }
    Elem& elem() const { return leaf->elems[idx]; }
  };

  explicit SeqTree(Tags tags = Tags{}) : tags_(tags) { root_ = first_ = last_ = new Leaf(); }
  ~SeqTree() { destroy(root_); }
  SeqTree(const SeqTree&) = delete;
  SeqTree& operator=(const SeqTree&) = delete;

  const Metric& total() const { return total_; }
  bool empty() const { return first_->elems.empty() && first_->next == nullptr; }

  Cursor begin() const {
    Cursor c{first_, 0};
    normalize(c);
    return c;
  }

  // Moves a cursor that sits past the end of its leaf to the next leaf's first element.
  static void normalize(Cursor& c) {
    while (c.leaf && c.idx >= static_cast<int>(c.leaf->elems.size()) && c.leaf->next) {
      c.leaf = c.leaf->next;
      c.idx = 0;
    }
  }
  static void advance(Cursor& c) {
    ++c.idx;
    normalize(c);
  }
  // Steps back; returns false at the start.
  static bool retreat(Cursor& c) {
    while (c.idx == 0) {
      if (!c.leaf->prev) return false;
      c.leaf = c.leaf->prev;
      c.idx = static_cast<int>(c.leaf->elems.size());
    }
    --c.idx;
    return true;
  }

  // Finds the element holding position `pos` in dimension `dim` (a member pointer of Metric).
  // left bias: the first element whose end reaches pos (pos > 0), so a boundary position lands at
  // the end of the element before it; `offset` is pos minus the element's start. For pos == 0 the
  // cursor is the first element with offset 0. Requires pos <= total.
  template <typename D>
  Cursor find_left(D Metric::*dim, uint64_t pos, uint64_t* offset) const {
    Node* node = root_;
    if (pos == 0) {
      *offset = 0;
      return begin();
    }
    while (!node->leaf) {
      auto* in = static_cast<Internal*>(node);
      int i = 0;
      for (; i < in->n - 1; ++i) {
        uint64_t len = in->sums[i].*dim;
        if (pos <= len) break;
        pos -= len;
      }
      node = in->kids[i];
    }
    auto* lf = static_cast<Leaf*>(node);
    int i = 0;
    int sz = static_cast<int>(lf->elems.size());
    for (; i < sz - 1; ++i) {
      uint64_t len = lf->elems[i].metric().*dim;
      if (pos <= len) break;
      pos -= len;
    }
    *offset = pos;
    return Cursor{lf, i};
  }

  // Sum of the metrics of every element before the cursor.
  Metric prefix(const Cursor& c) const {
    Metric m{};
    for (int i = 0; i < c.idx; ++i) m += c.leaf->elems[i].metric();
    const Node* child = c.leaf;
    for (Internal* p = child->parent; p; child = p, p = p->parent) {
      for (int i = 0; p->kids[i] != child; ++i) m += p->sums[i];
    }
    return m;
  }

  // Inserts `e` before the cursor's element; returns a cursor at the inserted element.
  Cursor insert(Cursor c, Elem e) {
    Metric m = e.metric();
    Leaf* lf = c.leaf;
    settle(lf);
    if (lf->elems.size() == lf->elems.capacity()) {
      size_t cap = lf->elems.capacity();
      lf->elems.reserve(cap >= 8 ? kLeafCap + 1 : std::max<size_t>(2, cap * 2));
    }
    lf->elems.insert(lf->elems.begin() + c.idx, std::move(e));
    add_up(lf, m);
    Cursor out{lf, c.idx};
    if (static_cast<int>(lf->elems.size()) > kLeafCap) split_leaf(lf, out);
    return out;
  }

  // Replaces an element's content through `f`, keeping the cached metrics right.
  template <typename F>
  void update(const Cursor& c, F&& f) {
    settle(c.leaf);
    Metric before = c.elem().metric();
    f(c.elem());
    Metric after = c.elem().metric();
    after -= before;
    add_up(c.leaf, after);
  }

  // Removes the cursor's element; returns a cursor at the element that followed it.
  Cursor erase(Cursor c) {
    Leaf* lf = c.leaf;
    settle(lf);
    Metric m = lf->elems[c.idx].metric();
    lf->elems.erase(lf->elems.begin() + c.idx);
    Metric neg{};
    neg -= m;
    add_up(lf, neg);
    Cursor out{lf, c.idx};
    if (lf->elems.empty() && !(lf == first_ && !lf->next)) {
      Leaf* nx = lf->next;
      unlink_leaf(lf);
      out = Cursor{nx, 0};
      if (!nx) return end_cursor();
    }
    normalize(out);
    return out;
  }

  Cursor end_cursor() const { return Cursor{last_, static_cast<int>(last_->elems.size())}; }

  // Visits the elements as stored: pending tags are not applied (see for_each_tagged).
  template <typename F>
  void for_each(F&& f) const {
    for (Leaf* lf = first_; lf; lf = lf->next)
      for (const Elem& e : lf->elems) f(e);
  }

  // Visits every element with the composition of the tags pending above it: f(elem, tag).
  template <typename F>
  void for_each_tagged(F&& f) const {
    visit_tagged(root_, Tag{}, f);
  }

  // The composition of the tags pending above the elements of `lf` (O(height)).
  Tag tag_above(const Leaf* lf) const {
    Tag t = lf->tag;
    if constexpr (Tags::kActive) {
      if (tagged_ == 0) return t;
      for (const Internal* p = lf->parent; p; p = p->parent)
        if (!tags_.identity(p->tag)) t = tags_.compose(t, p->tag);
    }
    return t;
  }

  // Applies `tag` to every element lying wholly inside [lo, hi) of dimension `dim`; an element
  // straddling lo or hi is left as it is, so callers split the boundary elements first. Touches
  // O(height) nodes and at most two leaves' elements.
  template <typename D>
  void tag_range(D Metric::*dim, uint64_t lo, uint64_t hi, Tag tag) {
    static_assert(Tags::kActive, "a tree without tags has no range update");
    if (lo >= hi || tags_.identity(tag)) return;
    tag_node(root_, dim, lo, hi, tag);
  }

  const Tags& tags() const { return tags_; }

  void clear() {
    destroy(root_);
    root_ = first_ = last_ = new Leaf();
    total_ = Metric{};
    if constexpr (Tags::kActive) tagged_ = 0;
  }

  // Replaces the content with `elems` in order, building the tree bottom-up in O(n). Nodes are
  // left three-quarters full so that the first edits do not split at once.
  void assign(std::vector<Elem>&& elems) {
    clear();
    if (elems.empty()) return;
    constexpr size_t kPerLeaf = kLeafCap * 3 / 4;
    constexpr int kPerNode = kFanout * 3 / 4;
    std::vector<Node*> level;
    std::vector<Metric> sums;
    level.reserve(elems.size() / kPerLeaf + 1);
    sums.reserve(level.capacity());
    Leaf* prev = nullptr;
    for (size_t i = 0; i < elems.size(); i += kPerLeaf) {
      Leaf* lf = prev ? new Leaf() : first_;
      size_t end = std::min(elems.size(), i + kPerLeaf);
      lf->elems.reserve(end - i);
      Metric m{};
      for (size_t j = i; j < end; ++j) {
        m += elems[j].metric();
        lf->elems.push_back(std::move(elems[j]));
      }
      if (prev) {
        prev->next = lf;
        lf->prev = prev;
      }
      prev = lf;
      level.push_back(lf);
      sums.push_back(m);
      total_ += m;
    }
    last_ = prev;
    while (level.size() > 1) {
      std::vector<Node*> up;
      std::vector<Metric> up_sums;
      for (size_t i = 0; i < level.size(); i += kPerNode) {
        auto* in = new Internal();
        Metric m{};
        for (size_t j = i; j < std::min(level.size(), i + kPerNode); ++j) {
          in->kids[in->n] = level[j];
          in->sums[in->n] = sums[j];
          level[j]->parent = in;
          m += sums[j];
          ++in->n;
        }
        up.push_back(in);
        up_sums.push_back(m);
      }
      level = std::move(up);
      sums = std::move(up_sums);
    }
    root_ = level[0];
    root_->parent = nullptr;
  }

 private:
  template <typename F>
  void visit_tagged(const Node* n, Tag above, F& f) const {
    Tag t = n->tag;
    if constexpr (Tags::kActive) {
      if (tags_.identity(t))
        t = above;
      else if (!tags_.identity(above))
        t = tags_.compose(t, above);
    }
    if (n->leaf) {
      for (const Elem& e : static_cast<const Leaf*>(n)->elems) f(e, t);
      return;
    }
    auto* in = static_cast<const Internal*>(n);
    for (int i = 0; i < in->n; ++i) visit_tagged(in->kids[i], t, f);
  }

  // Sets a node's tag, keeping the count of nodes with a pending tag.
  void set_tag(Node* n, const Tag& t) {
    tagged_ += !tags_.identity(t);
    tagged_ -= !tags_.identity(n->tag);
    n->tag = t;
  }

  // Moves a node's pending tag one level down (into its children, or into a leaf's elements).
  void push(Node* n) {
    if constexpr (Tags::kActive) {
      if (tags_.identity(n->tag)) return;
      if (n->leaf) {
        for (Elem& e : static_cast<Leaf*>(n)->elems) tags_.apply(e, n->tag);
      } else {
        auto* in = static_cast<Internal*>(n);
        for (int i = 0; i < in->n; ++i)
          set_tag(in->kids[i], tags_.compose(in->kids[i]->tag, n->tag));
      }
      set_tag(n, Tag{});
    }
  }

  // Pushes every tag on the path from the root down into the elements of `n`.
  void settle(Node* n) {
    if constexpr (Tags::kActive) {
      if (tagged_ == 0) return;
      settle_path(n);
    }
  }
  void settle_path(Node* n) {
    if (n->parent) settle_path(n->parent);
    push(n);
  }

  template <typename D>
  void tag_node(Node* n, D Metric::*dim, uint64_t lo, uint64_t hi, const Tag& tag) {
    // Here 0 <= lo < hi and [lo, hi) is relative to the start of n, which it does not cover whole.
    push(n);
    if (n->leaf) {
      uint64_t at = 0;
      for (Elem& e : static_cast<Leaf*>(n)->elems) {
        uint64_t len = e.metric().*dim;
        if (at >= lo && at + len <= hi) tags_.apply(e, tag);
        at += len;
        if (at >= hi) break;
      }
      return;
    }
    auto* in = static_cast<Internal*>(n);
    uint64_t at = 0;
    for (int i = 0; i < in->n && at < hi; ++i) {
      uint64_t len = in->sums[i].*dim;
      uint64_t end = at + len;
      if (end > lo && len > 0) {
        Node* kid = in->kids[i];
        if (at >= lo && end <= hi)
          set_tag(kid, tags_.compose(kid->tag, tag));
        else
          tag_node(kid, dim, lo > at ? lo - at : 0, std::min(hi, end) - at, tag);
      }
      at = end;
    }
  }

  void add_up(Node* child, const Metric& delta) {
    for (Internal* p = child->parent; p; child = p, p = p->parent) {
      int i = 0;
      while (p->kids[i] != child) ++i;
      p->sums[i] += delta;
    }
    total_ += delta;
  }

  static Metric sum_leaf(const Leaf* lf) {
    Metric m{};
    for (const Elem& e : lf->elems) m += e.metric();
    return m;
  }
  static Metric sum_internal(const Internal* in) {
    Metric m{};
    for (int i = 0; i < in->n; ++i) m += in->sums[i];
    return m;
  }

  void split_leaf(Leaf* lf, Cursor& tracked) {
    auto* right = new Leaf();
    right->elems.reserve(kLeafCap + 1);
    int half = static_cast<int>(lf->elems.size()) / 2;
    for (size_t i = half; i < lf->elems.size(); ++i) right->elems.push_back(std::move(lf->elems[i]));
    lf->elems.resize(half);
    right->next = lf->next;
    if (right->next) right->next->prev = right;
    right->prev = lf;
    lf->next = right;
    if (last_ == lf) last_ = right;
    if (tracked.leaf == lf && tracked.idx >= half) tracked = Cursor{right, tracked.idx - half};
    insert_sibling(lf, right, sum_leaf(lf), sum_leaf(right));
  }

  // Places `right` after `left` in left's parent (growing a new root when needed).
  void insert_sibling(Node* left, Node* right, const Metric& lm, const Metric& rm) {
    Internal* p = left->parent;
    if (!p) {
      p = new Internal();
      p->kids[0] = left;
      p->sums[0] = lm;
      p->n = 1;
      left->parent = p;
      root_ = p;
    }
    int i = 0;
    while (p->kids[i] != left) ++i;
    for (int j = p->n; j > i + 1; --j) {
      p->kids[j] = p->kids[j - 1];
      p->sums[j] = p->sums[j - 1];
    }
    p->kids[i + 1] = right;
    p->sums[i] = lm;
    p->sums[i + 1] = rm;
    right->parent = p;
    ++p->n;
    if (p->n > kFanout) split_internal(p);
  }

  void split_internal(Internal* in) {
    auto* right = new Internal();
    int half = in->n / 2;
    for (int i = half; i < in->n; ++i) {
      right->kids[right->n] = in->kids[i];
      right->sums[right->n] = in->sums[i];
      in->kids[i]->parent = right;
      ++right->n;
    }
    in->n = half;
    insert_sibling(in, right, sum_internal(in), sum_internal(right));
  }

  void unlink_leaf(Leaf* lf) {
    if (lf->prev) lf->prev->next = lf->next;
    if (lf->next) lf->next->prev = lf->prev;
    if (first_ == lf) first_ = lf->next;
    if (last_ == lf) last_ = lf->prev;
    remove_child(lf);
  }

  void remove_child(Node* child) {
    Internal* p = child->parent;
    int i = 0;
    while (p->kids[i] != child) ++i;
    for (int j = i; j < p->n - 1; ++j) {
      p->kids[j] = p->kids[j + 1];
      p->sums[j] = p->sums[j + 1];
    }
    --p->n;
    delete_node(child);
    if (p->n == 0 && p != root_) {
      remove_child(p);
    } else if (p == root_ && p->n == 1) {
      root_ = p->kids[0];
      root_->parent = nullptr;
      p->n = 0;
      delete static_cast<Internal*>(p);
    }
  }

  static void delete_node(Node* n) {
    if (n->leaf)
      delete static_cast<Leaf*>(n);
    else
      delete static_cast<Internal*>(n);
  }

  static void destroy(Node* n) {
    if (!n->leaf) {
      auto* in = static_cast<Internal*>(n);
      for (int i = 0; i < in->n; ++i) destroy(in->kids[i]);
    }
    delete_node(n);
  }

  Node* root_;
  Leaf* first_;
  Leaf* last_;
  Metric total_{};
  [[no_unique_address]] Tags tags_;
  struct NoCount {};
  // Nodes holding a pending tag: with none, edits and reads skip the tag walks.
  [[no_unique_address]] std::conditional_t<Tags::kActive, size_t, NoCount> tagged_{};
};

}  // namespace zuvo::state
