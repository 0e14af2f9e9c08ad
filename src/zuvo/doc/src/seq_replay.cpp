// Sequence history: rebuilds list and text containers from their ops when a merge is not a plain
// fast-forward of the state.
//
// Every atom ever inserted stays in the history (tombstones included) with its origin_left and
// origin_right. Each op is checked out at its author's version V (the closure of its change's
// deps plus the change's earlier atoms): an atom is visible in V when V includes its insertion
// and none of its deletions. An insertion finds its place among the concurrent atoms (those V
// lacks) with the origin scan; a deletion marks the atoms it names by id.
//
// The history is a splay tree of runs (atoms with consecutive ids, inserted together) whose
// nodes cache the number of atoms visible in the current version and the number of all atoms.
// The current version moves from change to change: atoms inserted or deleted by changes the
// next author had not seen are retreated (marked not inserted / one deletion fewer) and those it
// had seen are advanced, so a checkout costs the difference between consecutive versions, not
// the history. Changes are visited in a causal order that finishes one branch before starting
// another, so two long concurrent branches cost one retreat of the first.
//
// A merge into states that already hold most of the history starts at a common ancestor A
// instead (merge_sequences): a version that every change after it, on either side, had seen.
// The content each container had at A is one placeholder run whose atoms are known only by
// their place (synthetic ids of a reserved peer, in order), followed by atoms nobody will ever
// address. Only the changes after A are replayed; their insertions split the placeholder and
// name its atoms as origins by the synthetic ids, and a deletion of an atom inside it is found by
// its position at the deleting op's version (ids of the op then alias the synthetic ones, for
// later checkouts and for concurrent deletions by id). Atoms deleted before A are absent: no op
// after A can see them, name them or land next to them, so they cannot change any placement.
// The outcome is compared with the state's own version (the old side) and applied to the state
// as retains, deletions and insertions, so the cost follows the changes after A, not the
// history.

#include <algorithm>
#include <deque>
#include <map>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

#include "zuvo/doc/doc_inner.h"
#include "zuvo/doc/seq_merge_stats.h"

namespace zuvo::doc {

using oplog::Change;
using oplog::ListDelete;
using oplog::ListInsert;
using oplog::Op;
using oplog::OpLog;
using oplog::StyleEnd;
using oplog::StyleStart;
using oplog::TextInsert;
using oplog::utf16_len;
using oplog::utf8_offset_of;
using state::ListElem;
using state::StyleRec;
using state::TextElem;

namespace {

constexpr uint64_t kNoIndex = ~uint64_t{0};
// Atoms of the content at the ancestor carry synthetic ids of the reserved peer, which no change
// may use. The placeholder is longer than any content, so every position an op names lies
// inside it or before its unused tail.
constexpr PeerID kPlaceholderPeer = kPeerIdMax;
constexpr uint32_t kPlaceholderLen = uint32_t{1} << 30;

enum class AtomKind : uint8_t { kText, kStyleStart, kStyleEnd, kListValue, kPlaceholder };

struct Run {
  Run* child[2] = {nullptr, nullptr};
  Run* parent = nullptr;
  uint64_t sub_visible = 0;  // atoms of the subtree visible in the current version
  uint64_t sub_total = 0;    // all atoms of the subtree
  uint64_t sub_inserted = 0; // atoms of the subtree inserted in the current version

  PeerID peer = 0;
  Counter counter = 0;
  Lamport lamport = 0;
  uint32_t len = 0;
  std::optional<ID> origin_left;  // of the first atom; later atoms follow their predecessor
  std::optional<ID> origin_right;
  bool inserted = true;    // the insertion is in the current version
  bool ever_deleted = false;  // some op of the history deletes it
  bool old_deleted = false;   // some op of the old version (merges from an ancestor) deletes it
  int32_t deletions = 0;   // deletions of it in the current version
  uint32_t visit_epoch = 0;

  AtomKind kind = AtomKind::kText;
  const char* text = nullptr;  // UTF-8 of the run (text atoms)
  uint32_t text_bytes = 0;
  const ZuvoValue* values = nullptr;  // list atoms
  uint32_t style = 0;                 // anchors: index into the history's style records

  uint64_t visible_len() const { return inserted && deletions == 0 ? len : 0; }
  uint64_t inserted_len() const { return inserted ? len : 0; }
  Counter end() const { return counter + static_cast<Counter>(len); }
  std::optional<ID> left_of_atom(uint32_t off) const {
    if (off == 0) return origin_left;
    return ID(peer, counter + static_cast<Counter>(off) - 1);
  }
};

// One applied op, kept per peer in counter order so that a counter range can be retreated or
// advanced.
struct OpRecord {
  Counter counter = 0;
  uint32_t len = 0;
  bool is_delete = false;
  ID target;  // deletions: first id removed by atom 0
  bool forward = true;
  Counter end() const { return counter + static_cast<Counter>(len); }
};

class SequenceHistory {
 public:

  // Moves the current version to `target`.
  Result<void, ZuvoError> checkout(const VersionVector& target) {
    if (current_ == target) return {};
    // A move that touches a large part of the history (switching to a long concurrent branch)
    // flips flags without splaying and recounts the whole tree once afterwards.
    size_t moves = 0;
    for (const auto& [peer, end] : current_) moves += records_in(peer, target.get(peer), end);
    for (const auto& [peer, end] : target) moves += records_in(peer, current_.get(peer), end);
    bulk_ = moves > 64 && moves > runs_.size() / 4;
    Result<void, ZuvoError> r = [&]() -> Result<void, ZuvoError> {
      for (const auto& [peer, end] : current_) {
        Counter to = target.get(peer);
        if (to < end) ZUVO_TRY(move_range(peer, to, end, /*advance=*/false));
      }
      for (const auto& [peer, end] : target) {
        Counter from = current_.get(peer);
        if (from < end) ZUVO_TRY(move_range(peer, from, end, /*advance=*/true));
      }
      return {};
    }();
    if (bulk_) {
      bulk_ = false;
      recount_all();
    }
    ZUVO_TRY(r);
    current_ = target;
    return {};
  }
  // Notes that the current version now includes the ops of a change up to `end`.
  void extend(PeerID peer, Counter end) { current_.set_end(peer, std::max(current_.get(peer), end)); }

  Result<void, ZuvoError> insert(uint32_t pos, Run proto) {
    Run* prev = nullptr;
    std::optional<ID> left;
    if (pos > 0) {
      uint64_t visible = root_ ? root_->sub_visible : 0;
      if (pos > visible) return ZuvoError::OutOfBound(pos, visible, "Position: sequence history");
      uint32_t off = 0;
      prev = find_visible(pos, &off);
      if (off + 1 < prev->len) split(prev, off + 1);
      left = ID(prev->peer, prev->counter + static_cast<Counter>(prev->len) - 1);
    }
    Run* first = prev ? next(prev) : leftmost();
    // The first atom after `prev` that the author had: the right end of the concurrent gap.
    Run* stop = first && !first->inserted ? next_inserted(prev) : first;
    std::optional<ID> right;
    if (stop) right = ID(stop->peer, stop->counter);

    auto right_parent = [&](const std::optional<ID>& orr) -> uint64_t {
      if (!orr) return kNoIndex;
      uint32_t off = 0;
      Run* r = find_id(*orr, &off);
      if (!r || r->left_of_atom(off) != left) return kNoIndex;
      return index_of(r) + off;
    };

    Run* place = prev;
    if (first != stop) {
      uint64_t px = right_parent(right);
      bool scanning = false;
      ++epoch_;
      auto visited = [&](const ID& id) {
        uint32_t off = 0;
        Run* r = find_id(id, &off);
        return r && r->visit_epoch == epoch_;
      };
      for (Run* o = first; o != stop; o = next(o)) {
        if (o->origin_left != left && !(o->origin_left && visited(*o->origin_left))) break;
        o->visit_epoch = epoch_;
        if (o->origin_left == left) {
          if (o->origin_right == right) {
            if (o->peer > proto.peer) break;
            scanning = false;
          } else {
            uint64_t po = right_parent(o->origin_right);
            if (po < px) {
              scanning = true;
            } else if (po == px) {
              if (o->peer > proto.peer) break;
              scanning = false;
            } else {
              scanning = false;
            }
          }
        }
        if (!scanning) place = o;
      }
    }

    proto.origin_left = left;
    proto.origin_right = right;
    Run* node = new_run(std::move(proto));
    insert_after(place, node);
    record(node->peer, OpRecord{node->counter, node->len, false, ID(), true});
    return {};
  }

  // A deletion op of `len` atoms starting at counter `counter` of `peer`.
  Result<void, ZuvoError> remove(PeerID peer, Counter counter, const ListDelete& d) {
    uint32_t n = static_cast<uint32_t>(d.len());
    if (n == 0) return {};
    if (!old_) return remove_part(peer, counter, d, false);
    // An op the old version holds only in part (ops of merged changes) is taken in two parts.
    int64_t k = static_cast<int64_t>(old_->get(peer)) - counter;
    if (k <= 0 || k >= n) return remove_part(peer, counter, d, k > 0);
    Counter kc = static_cast<Counter>(k), nc = static_cast<Counter>(n);
    ListDelete first = d, rest = d;
    if (d.forward()) {
      first.signed_len = k;
      rest.id_start = d.id_start.inc(kc);
      rest.signed_len = n - k;
    } else {
      first.id_start = d.id_start.inc(nc - kc);
      first.signed_len = -k;
      rest.pos = d.pos - k;
      rest.signed_len = -(n - k);
    }
    ZUVO_TRY(remove_part(peer, counter, first, true));
    return remove_part(peer, counter + kc, rest, false);
  }

  uint32_t add_style(StyleRec s) {
    styles_.push_back(std::move(s));
    return static_cast<uint32_t>(styles_.size() - 1);
  }

  // Starts a merge at the ancestor `at`: the content there is one placeholder run. `old` is the
  // version the container's state is at (it must outlive the history).
  void start_at_ancestor(const VersionVector& at, const VersionVector& old) {
    current_ = at;
    old_ = &old;
    Run ph;
    ph.peer = kPlaceholderPeer;
    ph.len = kPlaceholderLen;
    ph.kind = AtomKind::kPlaceholder;
    insert_after(nullptr, new_run(std::move(ph)));
  }

  // After a merge from an ancestor: turns the difference between the old version and the whole
  // history into edits of the state, which is at the old version. Returns false, having changed
  // nothing, when the difference cannot be put as such edits (a style anchor deleted, or only
  // one anchor of a style new); an error when the state refused an edit half-way.
  Result<bool, ZuvoError> apply_diff(ContainerStateBox& box) const {
    enum class Kind : uint8_t { kRetain, kDelete, kInsert };
    struct Step {
      Kind kind;
      const Run* run;
      uint32_t from, len;
    };
    struct Anchor {
      const Run* run;
      uint64_t at;  // index in the merged sequence
    };
    std::vector<Step> steps;
    std::vector<Anchor> anchors;
    uint64_t merged = 0;
    auto push = [&](Kind kind, const Run* r, uint32_t from, uint32_t len) {
      if (!steps.empty() && steps.back().kind == kind && kind != Kind::kInsert) {
        steps.back().len += len;
        return;
      }
      steps.push_back(Step{kind, r, from, len});
    };
    // Atoms from..to of r, visible in the old version or not, and visible at the end or not.
    auto segment = [&](const Run* r, uint32_t from, uint32_t to, bool was, bool is) {
      if (from >= to) return true;
      uint32_t n = to - from;
      bool anchor = r->kind == AtomKind::kStyleStart || r->kind == AtomKind::kStyleEnd;
      if (was && is) {
        push(Kind::kRetain, r, from, n);
        merged += n;
      } else if (was) {
        if (anchor) return false;
        push(Kind::kDelete, r, from, n);
      } else if (is) {
        if (anchor) anchors.push_back(Anchor{r, merged});
        else push(Kind::kInsert, r, from, n);
        merged += n;
      }
      return true;
    };
    for (Run* r = leftmost(); r; r = next(r)) {
      // The atoms of r that the old version has inserted.
      uint32_t k = r->len;
      if (r->kind != AtomKind::kPlaceholder) {
        int64_t have = static_cast<int64_t>(old_->get(r->peer)) - r->counter;
        k = static_cast<uint32_t>(std::clamp<int64_t>(have, 0, r->len));
      }
      if (!segment(r, 0, k, !r->old_deleted, !r->ever_deleted) ||
          !segment(r, k, r->len, false, !r->ever_deleted))
        return false;
    }
    while (!steps.empty() && steps.back().kind == Kind::kRetain) steps.pop_back();

    // New styles: both anchors new, inserted after the text so that their range is complete.
    struct Pair {
      const Run* start;
      uint64_t start_at, end_at;
    };
    std::vector<Pair> pairs;
    {
      std::unordered_map<ID, uint64_t, IdHash> ends;
      for (const Anchor& a : anchors)
        if (a.run->kind == AtomKind::kStyleEnd) ends.emplace(ID(a.run->peer, a.run->counter), a.at);
      for (const Anchor& a : anchors) {
        if (a.run->kind != AtomKind::kStyleStart) continue;
        auto it = ends.find(ID(a.run->peer, a.run->counter + 1));
        if (it == ends.end() || it->second <= a.at) return false;
        pairs.push_back(Pair{a.run, a.at, it->second});
        ends.erase(it);
      }
      if (!ends.empty()) return false;
    }
    if (!box.text && (!anchors.empty() || !box.list)) return false;

    uint64_t pos = 0;
    for (const Step& st : steps) {
      const Run* r = st.run;
      switch (st.kind) {
        case Kind::kRetain: pos += st.len; break;
        case Kind::kDelete:
          if (box.text) {
            ZUVO_TRY(box.text->delete_range(static_cast<uint32_t>(pos), st.len));
          } else {
            if (pos + st.len > box.list->len())
              return ZuvoError::OutOfBound(pos + st.len, box.list->len(), "Position: list merge");
            box.list->erase(static_cast<uint32_t>(pos), st.len, nullptr);
          }
          break;
        case Kind::kInsert: {
          IdFull id(r->peer, r->counter + static_cast<Counter>(st.from),
                    r->lamport + st.from);
          if (box.text) {
            if (r->kind != AtomKind::kText) return ZuvoError::DecodeError("a list atom in a text");
            std::string_view all(r->text, r->text_bytes);
            size_t b0 = utf8_offset_of(all, st.from);
            size_t b1 = b0 + utf8_offset_of(all.substr(b0), st.len);
            ZUVO_TRY(box.text->insert_text(static_cast<uint32_t>(pos), all.substr(b0, b1 - b0), id));
          } else {
            if (r->kind != AtomKind::kListValue) return ZuvoError::DecodeError("a text atom in a list");
            if (pos > box.list->len())
              return ZuvoError::OutOfBound(pos, box.list->len(), "Position: list merge");
            box.list->insert(static_cast<uint32_t>(pos),
                             std::vector<ZuvoValue>(r->values + st.from, r->values + st.from + st.len),
                             id);
          }
          pos += st.len;
          break;
        }
      }
    }
    if (pairs.empty()) return true;

    // Each style in the order of its start. The anchors not yet in the state are counted in a
    // Fenwick tree over merged indices, to turn a merged index into a state index.
    // (The placeholder's tail makes `merged` huge; no anchor lies beyond the last one.)
    uint64_t size = anchors.back().at + 1;
    std::vector<uint32_t> fenwick(size + 1, 0);
    auto add = [&](uint64_t i, int d) {
      for (++i; i <= size; i += i & (~i + 1)) fenwick[i] += d;
    };
    auto before = [&](uint64_t i) {  // pending anchors at merged indices below i
      uint32_t n = 0;
      for (; i > 0; i -= i & (~i + 1)) n += fenwick[i];
      return n;
    };
    for (const Anchor& a : anchors) add(a.at, +1);
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& x, const Pair& y) { return x.start_at < y.start_at; });
    for (const Pair& p : pairs) {
      uint64_t start = p.start_at - before(p.start_at);
      // Where the end goes while the start is not in yet; the end lands one further.
      uint64_t end = p.end_at - before(p.end_at);
      StyleRec style = styles_[p.start->style];
      ZUVO_TRY(box.text->style_start(static_cast<uint32_t>(start), static_cast<uint32_t>(end),
                                     std::move(style)));
      ZUVO_TRY(box.text->style_end(ID(p.start->peer, p.start->counter + 1)));
      add(p.start_at, -1);
      add(p.end_at, -1);
    }
    return true;
  }

  // Writes the state of the complete history, whatever the current version: every atom that no
  // op deletes, in order.
  void write(ContainerStateBox& box) const {
    if (box.text) {
      // Built in one pass; a style whose end never came goes the slow way below.
      std::vector<TextElem> elems;
      std::vector<StyleRec> styles;
      std::unordered_map<uint32_t, int32_t> started;  // history style -> index in `styles`
      for (Run* r = leftmost(); r; r = next(r)) {
        if (r->ever_deleted) continue;
        IdFull id(r->peer, r->counter, r->lamport);
        if (r->kind == AtomKind::kText) {
          std::string_view run(r->text, r->text_bytes);
          if (!elems.empty() && !elems.back().is_anchor() &&
              elems.back().id.inc(static_cast<Counter>(elems.back().unicode)) == id) {
            TextElem& last = elems.back();
            last.text.append(run);
            last.unicode += r->len;
            last.utf16 += utf16_len(run);
            continue;
          }
          TextElem el;
          el.id = id;
          el.text = std::string(run);
          el.unicode = r->len;
          el.utf16 = utf16_len(run);
          elems.push_back(std::move(el));
          continue;
        }
        TextElem el;
        el.id = id;
        el.is_end = r->kind == AtomKind::kStyleEnd;
        if (!el.is_end) {
          started[r->style] = static_cast<int32_t>(styles.size());
          el.anchor = static_cast<int32_t>(styles.size());
          styles.push_back(styles_[r->style]);
        } else {
          auto it = started.find(r->style);
          if (it == started.end()) continue;  // an end whose start is not visible
          el.anchor = it->second;
        }
        elems.push_back(std::move(el));
      }
      if (box.text->assign(std::move(elems), std::move(styles))) return;
      box.text->clear();
      for (Run* r = leftmost(); r; r = next(r)) {
        if (r->ever_deleted) continue;
        IdFull id(r->peer, r->counter, r->lamport);
        if (r->kind == AtomKind::kText)
          box.text->append_text(std::string_view(r->text, r->text_bytes), id);
        else
          box.text->append_anchor(styles_[r->style], r->kind == AtomKind::kStyleEnd, id);
      }
    } else if (box.list) {
      std::vector<ListElem> elems;
      for (Run* r = leftmost(); r; r = next(r)) {
        if (r->ever_deleted) continue;
        IdFull id(r->peer, r->counter, r->lamport);
        for (uint32_t k = 0; k < r->len; ++k)
          elems.push_back(ListElem{r->values[k], id.inc(static_cast<Counter>(k))});
      }
      box.list->tree.assign(std::move(elems));
    }
  }

 private:
  // --- splay tree -------------------------------------------------------------------------

  static uint64_t vis(const Run* r) { return r ? r->sub_visible : 0; }
  static uint64_t tot(const Run* r) { return r ? r->sub_total : 0; }
  static uint64_t ins(const Run* r) { return r ? r->sub_inserted : 0; }
  static void update(Run* r) {
    r->sub_visible = vis(r->child[0]) + vis(r->child[1]) + r->visible_len();
    r->sub_total = tot(r->child[0]) + tot(r->child[1]) + r->len;
    r->sub_inserted = ins(r->child[0]) + ins(r->child[1]) + r->inserted_len();
  }

  void rotate(Run* x) {
    Run* p = x->parent;
    Run* g = p->parent;
    int side = p->child[1] == x;
    Run* b = x->child[side ^ 1];
    p->child[side] = b;
    if (b) b->parent = p;
    x->child[side ^ 1] = p;
    p->parent = x;
    x->parent = g;
    if (g) g->child[g->child[1] == p] = x;
    else root_ = x;
    update(p);
    update(x);
  }

  void splay(Run* x) {
    while (x->parent) {
      Run* p = x->parent;
      Run* g = p->parent;
      if (g) rotate((g->child[1] == p) == (p->child[1] == x) ? p : x);
      rotate(x);
    }
  }

  Run* leftmost() const {
    Run* r = root_;
    if (!r) return nullptr;
    while (r->child[0]) r = r->child[0];
    return r;
  }

  static Run* next(Run* r) {
    if (r->child[1]) {
      r = r->child[1];
      while (r->child[0]) r = r->child[0];
      return r;
    }
    while (r->parent && r->parent->child[1] == r) r = r->parent;
    return r->parent;
  }

  // The run holding the n-th atom (1-based) counted by one of the cached measures: `sub` reads
  // a subtree's total, `own` a run's share. Sets the atom's offset in the run.
  Run* find_nth(uint64_t n, uint64_t (*sub)(const Run*), uint64_t (Run::*own)() const,
                uint32_t* off) {
    Run* r = root_;
    for (;;) {
      uint64_t l = sub(r->child[0]);
      if (n <= l) {
        r = r->child[0];
        continue;
      }
      n -= l;
      uint64_t here = (r->*own)();
      if (n <= here) {
        *off = static_cast<uint32_t>(n - 1);
        splay(r);
        return r;
      }
      n -= here;
      r = r->child[1];
    }
  }

  Run* find_visible(uint64_t pos, uint32_t* off) {
    return find_nth(pos, &SequenceHistory::vis, &Run::visible_len, off);
  }

  // The first run after `prev` (from the start when null) whose atoms are inserted, or null.
  Run* next_inserted(Run* prev) {
    uint64_t rank = 0;  // inserted atoms up to and including prev
    if (prev) {
      splay(prev);
      rank = ins(prev->child[0]) + prev->inserted_len();
    }
    if (!root_ || ins(root_) <= rank) return nullptr;
    uint32_t off = 0;
    return find_nth(rank + 1, &SequenceHistory::ins, &Run::inserted_len, &off);
  }

  // Index of the run's first atom among all atoms.
  uint64_t index_of(Run* r) {
    splay(r);
    return tot(r->child[0]);
  }

  void insert_after(Run* prev, Run* node) {
    if (!root_) {
      root_ = node;
      update(node);
      return;
    }
    Run* at;
    int side;
    if (!prev) {
      at = leftmost();
      side = 0;
    } else if (!prev->child[1]) {
      at = prev;
      side = 1;
    } else {
      at = prev->child[1];
      while (at->child[0]) at = at->child[0];
      side = 0;
    }
    at->child[side] = node;
    node->parent = at;
    update(node);
    splay(node);
  }

  // Changes a run's own fields: splay it to the root first so only it needs its sums redone.
  // In a bulk move the sums are left stale until recount_all.
  template <typename F>
  void modify(Run* r, F&& f) {
    if (bulk_) {
      f(*r);
      return;
    }
    splay(r);
    f(*r);
    update(r);
  }

  // Recomputes every cached sum, children before parents.
  void recount_all() {
    if (!root_) return;
    std::vector<Run*> order;
    order.reserve(runs_.size());
    order.push_back(root_);
    for (size_t i = 0; i < order.size(); ++i)
      for (Run* c : order[i]->child)
        if (c) order.push_back(c);
    for (size_t i = order.size(); i-- > 0;) update(order[i]);
  }

  // --- runs and ids -----------------------------------------------------------------------

  Run* new_run(Run proto) {
    runs_.push_back(std::move(proto));
    Run* r = &runs_.back();
    r->child[0] = r->child[1] = r->parent = nullptr;
    auto it = by_id_.find(r->peer);
    if (it == by_id_.end()) it = by_id_.try_emplace(r->peer, &pool_).first;
    it->second.emplace_hint(it->second.end(), r->counter, r);
    return r;
  }

  // Splits `r` so that it keeps its first `at` atoms; returns the new right part.
  Run* split(Run* r, uint32_t at) {
    Run right = *r;
    right.counter = r->counter + static_cast<Counter>(at);
    right.lamport = r->lamport + at;
    right.len = r->len - at;
    right.origin_left = ID(r->peer, right.counter - 1);
    if (r->kind == AtomKind::kText) {
      size_t bytes = utf8_offset_of(std::string_view(r->text, r->text_bytes), at);
      right.text = r->text + bytes;
      right.text_bytes = r->text_bytes - static_cast<uint32_t>(bytes);
      r->text_bytes = static_cast<uint32_t>(bytes);
    } else if (r->kind == AtomKind::kListValue) {
      right.values = r->values + at;
    }
    modify(r, [&](Run& x) { x.len = at; });
    Run* node = new_run(std::move(right));
    insert_after(r, node);
    return node;
  }

  Run* find_id(ID id, uint32_t* off) const {
    auto p = by_id_.find(id.peer);
    if (p == by_id_.end()) return nullptr;
    auto it = p->second.upper_bound(id.counter);
    if (it == p->second.begin()) return nullptr;
    --it;
    Run* r = it->second;
    if (id.counter >= r->end()) return nullptr;
    *off = static_cast<uint32_t>(id.counter - r->counter);
    return r;
  }

  // The synthetic id that a real id of an atom inside the placeholder aliases, and the end of
  // the real ids aliased in one piece with it.
  std::optional<std::pair<Counter, Counter>> alias_of(ID id) const {
    auto p = aliases_.find(id.peer);
    if (p == aliases_.end()) return std::nullopt;
    auto it = p->second.upper_bound(id.counter);
    if (it == p->second.begin()) return std::nullopt;
    --it;
    if (id.counter >= it->second.end) return std::nullopt;
    return std::make_pair(it->second.synthetic + (id.counter - it->first), it->second.end);
  }

  // Records that the real ids real .. real + n - 1 name the placeholder atoms synth ... An id
  // already aliased must name the same atom.
  Result<void, ZuvoError> add_alias(ID real, Counter synth, uint32_t n) {
    auto& m = aliases_[real.peer];
    Counter a = real.counter, b = real.counter + static_cast<Counter>(n);
    while (a < b) {
      auto it = m.upper_bound(a);
      if (it != m.begin()) {
        auto prev = std::prev(it);
        if (prev->second.end > a) {
          if (prev->second.synthetic + (a - prev->first) != synth)
            return ZuvoError::DecodeError("two deletions of one element disagree");
          Counter e = std::min(prev->second.end, b);
          synth += e - a;
          a = e;
          continue;
        }
      }
      Counter e = it == m.end() ? b : std::min(b, it->first);
      m.emplace_hint(it, a, Alias{e, synth});
      synth += e - a;
      a = e;
    }
    return {};
  }

  // Whether every id of lo .. lo + n - 1 is an atom of the history or an alias of one.
  bool ids_known(ID lo, uint32_t n) const {
    Counter from = lo.counter, to = lo.counter + static_cast<Counter>(n);
    while (from < to) {
      uint32_t off = 0;
      if (Run* r = find_id(ID(lo.peer, from), &off)) {
        from = r->end();
      } else if (auto a = alias_of(ID(lo.peer, from))) {
        from = a->second;
      } else {
        return false;
      }
    }
    return true;
  }

  // A deletion of atoms inside the placeholder: the author's positions find them (the history
  // is at the author's version), and the op's ids become their aliases. Atoms with ids of their
  // own must be the ones the op names.
  Result<void, ZuvoError> resolve_by_position(const ListDelete& d) {
    uint32_t n = static_cast<uint32_t>(d.len());
    int64_t s = d.start_pos();
    if (s < 0 || static_cast<uint64_t>(s) + n > vis(root_))
      return ZuvoError::DecodeError("a deletion beyond the sequence");
    // Atoms in position order have ascending ids from id_start, in either direction.
    for (uint32_t j = 0; j < n;) {
      uint32_t off = 0;
      Run* r = find_visible(static_cast<uint64_t>(s) + j + 1, &off);
      uint32_t m = std::min(r->len - off, n - j);
      ID want = d.id_start.inc(static_cast<Counter>(j));
      if (r->peer == kPlaceholderPeer) {
        ZUVO_TRY(add_alias(want, r->counter + static_cast<Counter>(off), m));
      } else if (r->peer != want.peer || r->counter + static_cast<Counter>(off) != want.counter) {
        return ZuvoError::DecodeError("a deletion's position and ids disagree");
      }
      j += m;
    }
    return {};
  }

  Result<void, ZuvoError> remove_part(PeerID peer, Counter counter, const ListDelete& d,
                                      bool in_old) {
    uint32_t n = static_cast<uint32_t>(d.len());
    if (old_ && !ids_known(d.id_start, n)) ZUVO_TRY(resolve_by_position(d));
    // Both directions remove the ids id_start .. id_start + n - 1.
    ZUVO_TRY(adjust_deletions(d.id_start, n, +1, in_old));
    record(peer, OpRecord{counter, n, true, d.id_start, d.forward()});
    return {};
  }

  // Calls f on the runs covering ids peer:[from, to), split to fit exactly.
  template <typename F>
  Result<void, ZuvoError> for_runs(PeerID peer, Counter from, Counter to, F&& f) {
    while (from < to) {
      uint32_t off = 0;
      Run* r = find_id(ID(peer, from), &off);
      if (!r && peer != kPlaceholderPeer) {
        if (auto a = alias_of(ID(peer, from))) {
          Counter e = std::min(a->second, to);
          ZUVO_TRY(for_runs(kPlaceholderPeer, a->first, a->first + (e - from), f));
          from = e;
          continue;
        }
      }
      if (!r) return ZuvoError::DecodeError("a deletion names an element the container never had");
      if (off > 0) r = split(r, off);
      if (r->end() > to) split(r, static_cast<uint32_t>(to - r->counter));
      from = r->end();
      f(r);
    }
    return {};
  }

  // `in_old`: the deletion is one of the old version's (merges from an ancestor).
  Result<void, ZuvoError> adjust_deletions(ID lo, uint32_t n, int delta, bool in_old = false) {
    return for_runs(lo.peer, lo.counter, lo.counter + static_cast<Counter>(n),
                    [&](Run* r) {
                      modify(r, [&](Run& x) {
                        x.deletions += delta;
                        if (delta > 0) x.ever_deleted = true;
                        if (in_old) x.old_deleted = true;
                      });
                    });
  }

  // --- version movement -------------------------------------------------------------------

  void record(PeerID peer, OpRecord rec) {
    auto& v = records_[peer];
    v.push_back(rec);
  }

  size_t records_in(PeerID peer, Counter from, Counter to) const {
    if (from >= to) return 0;
    auto it = records_.find(peer);
    if (it == records_.end()) return 0;
    const std::vector<OpRecord>& recs = it->second;
    auto lo = std::partition_point(recs.begin(), recs.end(),
                                   [&](const OpRecord& r) { return r.end() <= from; });
    auto hi = std::partition_point(lo, recs.end(), [&](const OpRecord& r) { return r.counter < to; });
    return static_cast<size_t>(hi - lo);
  }

  Result<void, ZuvoError> move_range(PeerID peer, Counter from, Counter to, bool advance) {
    auto it = records_.find(peer);
    if (it == records_.end()) return {};
    const std::vector<OpRecord>& recs = it->second;
    auto pos = std::partition_point(recs.begin(), recs.end(),
                                    [&](const OpRecord& r) { return r.end() <= from; });
    for (; pos != recs.end() && pos->counter < to; ++pos) {
      const OpRecord& rec = *pos;
      Counter a = std::max(rec.counter, from), b = std::min(rec.end(), to);
      if (!rec.is_delete) {
        ZUVO_TRY(for_runs(peer, a, b, [&](Run* r) {
          modify(r, [&](Run& x) { x.inserted = advance; });
        }));
        continue;
      }
      uint32_t n = static_cast<uint32_t>(b - a);
      Counter k = a - rec.counter;  // first atom of the op in the range
      ID lo = rec.forward ? rec.target.inc(k)
                          : rec.target.inc(static_cast<Counter>(rec.len) - k - static_cast<Counter>(n));
      ZUVO_TRY(adjust_deletions(lo, n, advance ? +1 : -1));
    }
    return {};
  }

  Run* root_ = nullptr;
  std::deque<Run> runs_;
  // The id index lives as long as the history and is freed at once: nodes come from a pool.
  std::pmr::monotonic_buffer_resource pool_;
  std::unordered_map<PeerID, std::pmr::map<Counter, Run*>> by_id_;
  std::unordered_map<PeerID, std::vector<OpRecord>> records_;
  std::vector<StyleRec> styles_;
  // Merges from an ancestor: the state's version, and real ids of placeholder atoms (per peer,
  // first real counter of a piece -> its end and first synthetic counter).
  const VersionVector* old_ = nullptr;
  struct Alias {
    Counter end;
    Counter synthetic;
  };
  std::unordered_map<PeerID, std::map<Counter, Alias>> aliases_;
  VersionVector current_;
  uint32_t epoch_ = 0;
  bool bulk_ = false;
};

// The given changes of the log (sorted by Lamport, then peer) in a causal order that follows one
// branch as long as it can: a change is taken as soon as its parents among them are, preferring
// the successor of the change just taken. Any causal order gives the same sequences; this one
// keeps version moves and scans small.
// `replaced`: log changes that stand cut in `by_lamport` (their parts after a merge's ancestor).
std::vector<const Change*> branch_order(
    const OpLog& oplog, std::vector<const Change*> by_lamport,
    const std::unordered_map<const Change*, const Change*>* replaced = nullptr) {
  size_t n = by_lamport.size();
  std::unordered_map<const Change*, uint32_t> index;
  index.reserve(n);
  for (size_t i = 0; i < n; ++i) index.emplace(by_lamport[i], static_cast<uint32_t>(i));

  std::vector<uint32_t> indegree(n, 0);
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // parent -> child
  edges.reserve(n * 2);
  std::vector<uint32_t> parents;
  for (size_t i = 0; i < n; ++i) {
    const Change* c = by_lamport[i];
    parents.clear();
    auto add = [&](ID id) {
      const Change* p = oplog.find_change(id);
      if (p && replaced) {
        auto r = replaced->find(p);
        if (r != replaced->end()) p = r->second;
      }
      if (!p || p == c) return;
      auto it = index.find(p);
      if (it == index.end()) return;
      if (std::find(parents.begin(), parents.end(), it->second) == parents.end())
        parents.push_back(it->second);
    };
    if (c->id.counter > 0) add(ID(c->id.peer, c->id.counter - 1));
    for (const ID& d : c->deps) add(d);
    for (uint32_t p : parents) edges.emplace_back(p, static_cast<uint32_t>(i));
    indegree[i] = static_cast<uint32_t>(parents.size());
  }
  std::sort(edges.begin(), edges.end());
  std::vector<uint32_t> first_edge(n + 1, 0);
  for (const auto& e : edges) first_edge[e.first + 1]++;
  for (size_t i = 0; i < n; ++i) first_edge[i + 1] += first_edge[i];

  // Roots: the highest peer is taken first. An insertion that lands among concurrent atoms of a
  // higher peer with the same origins stops scanning at once, so visiting higher peers first
  // keeps the scans of the later branches short.
  std::vector<uint32_t> stack;
  for (size_t i = 0; i < n; ++i)
    if (indegree[i] == 0) stack.push_back(static_cast<uint32_t>(i));
  std::stable_sort(stack.begin(), stack.end(), [&](uint32_t x, uint32_t y) {
    PeerID px = by_lamport[x]->id.peer, py = by_lamport[y]->id.peer;
    return px != py ? px < py : x > y;
  });
  std::vector<const Change*> out;
  out.reserve(n);
  while (!stack.empty()) {
    uint32_t i = stack.back();
    stack.pop_back();
    const Change* c = by_lamport[i];
    out.push_back(c);
    // Ready children go on the stack; the same peer's next change last, so it is taken next.
    std::optional<uint32_t> same_peer;
    for (uint32_t e = first_edge[i]; e < first_edge[i + 1]; ++e) {
      uint32_t child = edges[e].second;
      if (--indegree[child] != 0) continue;
      if (by_lamport[child]->id.peer == c->id.peer && !same_peer) same_peer = child;
      else stack.push_back(child);
    }
    if (same_peer) stack.push_back(*same_peer);
  }
  // A cycle cannot come from valid deps; fall back to the Lamport order rather than drop changes.
  if (out.size() != n) return by_lamport;
  return out;
}

// Splits an op's UTF-8 into at most `count` scalar values; returns the byte length used.
uint32_t scalar_prefix_bytes(std::string_view s, uint32_t count, uint32_t* got) {
  size_t i = 0;
  uint32_t k = 0;
  while (k < count && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++k;
  }
  *got = k;
  return static_cast<uint32_t>(i);
}

// Replays the ops of `order` (a causal order) on the containers that have a history.
Result<void, ZuvoError> replay_changes(std::unordered_map<uint32_t, SequenceHistory>& histories,
                                       const std::vector<const Change*>& order, const OpLog& oplog) {
  // Style ends are inserted where their start's op said, one atom after it.
  std::unordered_map<uint32_t, std::tuple<IdFull, uint32_t, uint32_t>> open_style;
  std::vector<uint32_t> checked_out;
  for (const Change* ch : order) {
    bool touches = false;
    for (const Op& op : ch->ops)
      if (histories.count(op.container)) {
        touches = true;
        break;
      }
    if (!touches) continue;
    VersionVector base = oplog.vv_of_deps(ch->deps);
    base.extend_to_include_end_id(ch->id);
    checked_out.clear();
    for (const Op& op : ch->ops) {
      auto it = histories.find(op.container);
      if (it == histories.end()) continue;
      SequenceHistory& h = it->second;
      if (std::find(checked_out.begin(), checked_out.end(), op.container) == checked_out.end()) {
        checked_out.push_back(op.container);
        ZUVO_TRY(h.checkout(base));
      }
      IdFull id(ch->id.peer, op.counter,
                ch->lamport + static_cast<Lamport>(op.counter - ch->id.counter));
      Run proto;
      proto.peer = id.peer;
      proto.counter = id.counter;
      proto.lamport = id.lamport;
      if (auto* t = std::get_if<TextInsert>(&op.content)) {
        std::string_view s = t->slice.view();
        uint32_t got = 0;
        proto.text = s.data();
        proto.text_bytes = scalar_prefix_bytes(s, t->unicode_len, &got);
        proto.len = got;
        proto.kind = AtomKind::kText;
        if (proto.len > 0) ZUVO_TRY(h.insert(t->pos, std::move(proto)));
      } else if (auto* l = std::get_if<ListInsert>(&op.content)) {
        proto.values = l->values.data();
        proto.len = static_cast<uint32_t>(l->values.size());
        proto.kind = AtomKind::kListValue;
        if (proto.len > 0) ZUVO_TRY(h.insert(l->pos, std::move(proto)));
      } else if (auto* d = std::get_if<ListDelete>(&op.content)) {
        ZUVO_TRY(h.remove(id.peer, id.counter, *d));
      } else if (auto* s = std::get_if<StyleStart>(&op.content)) {
        proto.len = 1;
        proto.kind = AtomKind::kStyleStart;
        uint32_t style = h.add_style(StyleRec{id, s->key, s->value, s->info});
        proto.style = style;
        ZUVO_TRY(h.insert(s->start, std::move(proto)));
        open_style[op.container] = {id, s->end + 1, style};
      } else if (std::holds_alternative<StyleEnd>(op.content)) {
        auto pe = open_style.find(op.container);
        if (pe == open_style.end() || std::get<0>(pe->second).id() != ID(id.peer, id.counter - 1))
          return ZuvoError::DecodeError("a style end without its start");
        auto [start_id, pos, style] = pe->second;
        open_style.erase(pe);
        proto.len = 1;
        proto.kind = AtomKind::kStyleEnd;
        proto.style = style;
        ZUVO_TRY(h.insert(pos, std::move(proto)));
      }
      h.extend(id.peer, id.counter + static_cast<Counter>(op.atom_len()));
    }
  }
  return {};
}

VersionVector meet(const VersionVector& a, const VersionVector& b) {
  VersionVector out;
  for (const auto& [peer, end] : a) {
    Counter e = std::min(end, b.get(peer));
    if (e > 0) out.set_end(peer, e);
  }
  return out;
}

}  // namespace

Result<void, ZuvoError> DocInner::replay_sequences(const std::unordered_set<uint32_t>& containers) {
  if (containers.empty()) return {};
  ++sequence_merge_stats().full_replays;
  std::unordered_map<uint32_t, SequenceHistory> histories;
  for (uint32_t c : containers) histories.try_emplace(c);
  ZUVO_TRY(replay_changes(histories, branch_order(oplog_, oplog_.all_changes_causal()), oplog_));
  for (auto& [c, h] : histories) h.write(state(c));
  return {};
}

Result<void, ZuvoError> DocInner::merge_sequences(
    const std::unordered_map<uint32_t, VersionVector>& olds) {
  if (olds.empty()) return {};
  std::unordered_set<uint32_t> all;
  std::vector<bool> merging;
  for (const auto& [c, v] : olds) {
    all.insert(c);
    if (merging.size() <= c) merging.resize(c + 1, false);
    merging[c] = true;
  }
  auto touches = [&](const Change& ch) {
    for (const Op& op : ch.ops)
      if (op.container < merging.size() && merging[op.container]) return true;
    return false;
  };

  // The ancestor: at most every state's version, and lowered until every op after it that
  // touches these containers had seen all of it. It may cut a change (a peer's typing merges
  // into long changes): the part after the cut has seen the part before.
  VersionVector at;
  bool first = true;
  for (const auto& [c, v] : olds) {
    at = first ? v : meet(at, v);
    first = false;
  }
  // Each round looks only at the changes the previous one uncovered: those already seen cannot
  // lower it further (a change cut lower has the same deps).
  VersionVector seen = oplog_.vv();  // changes from here on were looked at
  for (;;) {
    VersionVector next = at;
    for (const auto& entry : oplog_.vv()) {
      const PeerID peer = entry.first;
      Counter from = at.get(peer), to = seen.get(peer);
      if (from >= to) continue;
      oplog_.for_each_change_from(
          peer, from,
          [&](const Change& ch) {
            if (next.empty() || !touches(ch)) return;
            Counter first = std::max(from, ch.id.counter);
            next = meet(next, oplog_.vv_of_id(ID(peer, first)));
            if (next.get(peer) > first) next.set_end(peer, first);
          },
          to);
    }
    if (next == at) break;
    seen = at;
    at = std::move(next);
  }
  bool empty = std::all_of(at.begin(), at.end(), [](const auto& e) { return e.second <= 0; });
  // From the very start the histories hold everything: writing the states whole is cheaper.
  if (empty) return replay_sequences(all);

  std::vector<const Change*> after;
  std::deque<Change> cut;
  std::unordered_map<const Change*, const Change*> replaced;
  for (const auto& [peer, end] : oplog_.vv()) {
    Counter from = at.get(peer);
    if (from >= end) continue;
    oplog_.for_each_change_from(peer, from, [&](const Change& ch) {
      if (ch.id.counter >= from) {
        after.push_back(&ch);
        return;
      }
      cut.push_back(ch.slice(static_cast<uint32_t>(from - ch.id.counter), ch.atom_len()));
      replaced.emplace(&ch, &cut.back());
      after.push_back(&cut.back());
    });
  }
  std::sort(after.begin(), after.end(), [](const Change* a, const Change* b) {
    return a->lamport != b->lamport ? a->lamport < b->lamport : a->id.peer < b->id.peer;
  });

  std::unordered_map<uint32_t, SequenceHistory> histories;
  for (const auto& [c, v] : olds) histories.try_emplace(c).first->second.start_at_ancestor(at, v);
  // Whatever the shorter way cannot explain (damaged input included) goes the whole way, which
  // gives the outcome or the error of record.
  sequence_merge_stats().changes_replayed += after.size();
  if (!replay_changes(histories, branch_order(oplog_, std::move(after), &replaced), oplog_))
    return replay_sequences(all);
  std::unordered_set<uint32_t> whole;
  for (auto& [c, h] : histories) {
    auto r = h.apply_diff(state(c));
    if (!r || !*r) whole.insert(c);
  }
  ++sequence_merge_stats().from_ancestor;
  return replay_sequences(whole);
}

}  // namespace zuvo::doc
