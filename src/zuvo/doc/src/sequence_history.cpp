// The sequence history's runs and checkouts (the method is described in seq_replay.cpp).
#include "sequence_history.h"

#include <algorithm>

namespace zuvo::doc::sequence {

using oplog::Change;
using oplog::ListInsert;
using oplog::Op;
using oplog::TextInsert;
using oplog::utf16_len;
using oplog::utf8_offset_of;
using state::ListElem;
using state::TextElem;

// Retreats what the target lacks, then advances what it adds, peer by peer. Insert and remove do
// not touch current_ themselves, so their ops must be noted with extend before the next checkout,
// or the retreat would miss them.
Result<void, ZuvoError> SequenceHistory::checkout(const VersionVector& target) {
  if (current_ == target) return {};
  // A move that touches a large part of the history (switching to a long concurrent branch)
  // flips flags without splaying and recounts the whole tree once afterwards.
  size_t moves = 0;
  // records_in gives 0 for an empty or reversed range, so this loop counts only ops to retreat and
  // the next only ops to advance.
  for (const auto& [peer, end] : current_) moves += records_in(peer, target.get(peer), end);
  for (const auto& [peer, end] : target) moves += records_in(peer, current_.get(peer), end);
  // With 300 runs, 100 moves exceed both 64 and 75 and go in bulk; with 1000 runs the same 100
  // stay below 250 and splay one by one.
  bulk_ = moves > 64 && moves > runs_.size() / 4;
  // The lambda catches the early returns of ZUVO_TRY in r, so a failed bulk move still clears
  // bulk_ and recounts the stale sums before the error leaves the function.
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
  // Reached only when every range has moved; after an error current_ keeps its former value.
  current_ = target;
  return {};
}

// Places a new run after the first `pos` visible atoms. Atoms of concurrent ops may lie hidden at
// that spot, and the scan below picks the new run's place among them so that the order does not
// depend on the order of replay.
Result<void, ZuvoError> SequenceHistory::insert(uint32_t pos, Run proto) {
  Run* prev = nullptr;
  std::optional<ID> left;
  if (pos > 0) {
    uint64_t visible = root_ ? root_->sub_visible : 0;
    if (pos > visible) return ZuvoError::OutOfBound(pos, visible, "Position: sequence history");
    uint32_t off = 0;
    // Positions count from 1 here, so this is the atom just left of the insertion. With pos 3
    // inside a first run of 5, off is 2, the run is split at 3 and its third atom becomes the left
    // origin.
    prev = find_visible(pos, &off);
    if (off + 1 < prev->len) split(prev, off + 1);
    left = ID(prev->peer, prev->counter + static_cast<Counter>(prev->len) - 1);
  }
  // When the next run is already inserted, or there is none, stop equals first: the gap is empty
  // and no scan is needed. Inserted counts deleted atoms too, so the right origin may be an
  // invisible atom.
  Run* first = prev ? next(prev) : leftmost();
  // The first atom after `prev` that the author had: the right end of the concurrent gap.
  Run* stop = first && !first->inserted ? next_inserted(prev) : first;
  std::optional<ID> right;
  if (stop) right = ID(stop->peer, stop->counter);

  // Gives the place of a right origin among all atoms, but only if that atom itself has `left` as
  // its left origin. Otherwise, and for a missing right origin, it gives kNoIndex, which compares
  // as further right than any real index.
  auto right_parent = [&](const std::optional<ID>& orr) -> uint64_t {
    if (!orr) return kNoIndex;
    uint32_t off = 0;
    Run* r = find_id(*orr, &off);
    if (!r || r->left_of_atom(off) != left) return kNoIndex;
    return index_of(r) + off;
  };

  // The run that the new one will follow; null means the very start.
  Run* place = prev;
  if (first != stop) {
    uint64_t px = right_parent(right);
    bool scanning = false;
    // A new epoch makes the marks of earlier scans stale without having to clear them.
    ++epoch_;
    auto visited = [&](const ID& id) {
      uint32_t off = 0;
      Run* r = find_id(id, &off);
      return r && r->visit_epoch == epoch_;
    };
    for (Run* o = first; o != stop; o = next(o)) {
      // The run belongs to the gap's siblings only if it hangs off `left` or off a run already
      // scanned. The first one that does neither ends the scan.
      if (o->origin_left != left && !(o->origin_left && visited(*o->origin_left))) break;
      o->visit_epoch = epoch_;
      if (o->origin_left == left) {
        if (o->origin_right == right) {
          // Siblings with equal origins stand in ascending peer order: a new run of peer 5 passes
          // one of peer 3 and stops before one of peer 7.
          if (o->peer > proto.peer) break;
          scanning = false;
        } else {
          uint64_t po = right_parent(o->origin_right);
          if (po < px) {
            // This sibling's right parent lies further left than ours, so whether we go behind it
            // depends on later siblings. The scan continues while `place` stays where it is.
            scanning = true;
          } else if (po == px) {
            if (o->peer > proto.peer) break;
            scanning = false;
          } else {
            scanning = false;
          }
        }
      }
      // Runs that hang off a sibling skip the comparison above and follow its outcome, so a
      // sibling is passed together with its descendants or not at all.
      if (!scanning) place = o;
    }
  }

  proto.origin_left = left;
  proto.origin_right = right;
  Run* node = new_run(std::move(proto));
  insert_after(place, node);
  // Without this record a later checkout could not retreat the insertion. Records are searched by
  // bisection, so a peer's ops must arrive in ascending counter order.
  record(node->peer, OpRecord{node->counter, node->len, false, ID(), true});
  return {};
}

// Hides the deleted atoms and records the op. With an old version set, it also tells apart the
// atoms of the op which that version already holds, since apply_diff needs to know what the state
// has deleted.
Result<void, ZuvoError> SequenceHistory::remove(PeerID peer, Counter counter, const ListDelete& d) {
  uint32_t n = static_cast<uint32_t>(d.len());
  if (n == 0) return {};
  if (!old_) return remove_part(peer, counter, d, false);
  // An op the old version holds only in part (ops of merged changes) is taken in two parts.
  int64_t k = static_cast<int64_t>(old_->get(peer)) - counter;
  // k is how many leading atoms of the op the old version holds; at or below 0 it holds none, at n
  // or more it holds all, and one part is enough.
  if (k <= 0 || k >= n) return remove_part(peer, counter, d, k > 0);
  Counter kc = static_cast<Counter>(k), nc = static_cast<Counter>(n);
  ListDelete first = d, rest = d;
  // The remaining part keeps its position: once the first k atoms are gone, the next ones have
  // moved up to it.
  if (d.forward()) {
    first.signed_len = k;
    rest.id_start = d.id_start.inc(kc);
    rest.signed_len = n - k;
  } else {
    // A backward op removes its highest id first. With 5 atoms from counter 10 and k = 2, the
    // first part takes 13 and 14, the rest takes 10 to 12 and starts two positions lower.
    first.id_start = d.id_start.inc(nc - kc);
    first.signed_len = -k;
    rest.pos = d.pos - k;
    rest.signed_len = -(n - k);
  }
  // The order matters, because the position of `rest` holds only after `first` has been removed.
  ZUVO_TRY(remove_part(peer, counter, first, true));
  return remove_part(peer, counter + kc, rest, false);
}

// Meant for an empty history. The placeholder's synthetic counters start at 0, so they equal the
// atoms' positions at the ancestor.
void SequenceHistory::start_at_ancestor(const VersionVector& at, const VersionVector& old) {
  current_ = at;
  old_ = &old;
  Run ph;
  ph.peer = kPlaceholderPeer;
  ph.len = kPlaceholderLen;
  ph.kind = AtomKind::kPlaceholder;
  insert_after(nullptr, new_run(std::move(ph)));
}

// One function for the two passes (steps gathered over the runs, then applied to the state)
// because both read the same local records of steps and style anchors.
Result<bool, ZuvoError> SequenceHistory::apply_diff(ContainerStateBox& box) const {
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
  // Neighbouring retains or deletes join into one step, as only their length matters. Inserts stay
  // apart, since each needs the ids and content of its own run.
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
      // All the `false` results come before the first edit, which is what keeps the state
      // unchanged in that case.
      if (anchor) return false;
      push(Kind::kDelete, r, from, n);
    } else if (is) {
      // New anchors count in `merged` but get no step, so the positions of the text edits are
      // those of a state without them.
      if (anchor)
        anchors.push_back(Anchor{r, merged});
      else
        push(Kind::kInsert, r, from, n);
      merged += n;
    }
    return true;
  };
  for (Run* r = leftmost(); r; r = next(r)) {
    // The atoms of r that the old version has inserted.
    uint32_t k = r->len;
    if (r->kind != AtomKind::kPlaceholder) {
      // A run at counter 10 with 5 atoms and an old end of 12 gives k = 2; an old end of 8 gives
      // -2, clamped to 0.
      int64_t have = static_cast<int64_t>(old_->get(r->peer)) - r->counter;
      k = static_cast<uint32_t>(std::clamp<int64_t>(have, 0, r->len));
    }
    // The old side looks at deletions of the old version only, the new side at deletions by any
    // op. Neither uses `inserted` or `deletions`, so the version checked out does not matter.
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
      // A style's end anchor has the counter right after its start's. An end that is missing or
      // not behind its start, or one left over below, cannot be put as a style edit.
      auto it = ends.find(ID(a.run->peer, a.run->counter + 1));
      if (it == ends.end() || it->second <= a.at) return false;
      pairs.push_back(Pair{a.run, a.at, it->second});
      ends.erase(it);
    }
    if (!ends.empty()) return false;
  }
  if (!box.text && (!anchors.empty() || !box.list)) return false;

  // Position in the state as edited so far. Retain 5, delete 2, insert 3 deletes at 5, inserts at
  // 5 and leaves pos at 8.
  uint64_t pos = 0;
  for (const Step& st : steps) {
    const Run* r = st.run;
    switch (st.kind) {
      case Kind::kRetain:
        pos += st.len;
        break;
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
        IdFull id(r->peer, r->counter + static_cast<Counter>(st.from), r->lamport + st.from);
        if (box.text) {
          if (r->kind != AtomKind::kText) return ZuvoError::DecodeError("a list atom in a text");
          std::string_view all(r->text, r->text_bytes);
          // Steps count atoms while the text is UTF-8, so both ends are turned into byte offsets.
          // For "aéb", from 1 and length 1 give bytes 1 to 3.
          size_t b0 = utf8_offset_of(all, st.from);
          size_t b1 = b0 + utf8_offset_of(all.substr(b0), st.len);
          ZUVO_TRY(box.text->insert_text(static_cast<uint32_t>(pos), all.substr(b0, b1 - b0), id));
        } else {
          if (r->kind != AtomKind::kListValue)
            return ZuvoError::DecodeError("a text atom in a list");
          if (pos > box.list->len())
            return ZuvoError::OutOfBound(pos, box.list->len(), "Position: list merge");
          box.list->insert(
              static_cast<uint32_t>(pos),
              std::vector<ZuvoValue>(r->values + st.from, r->values + st.from + st.len), id);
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
  // A Fenwick update: the index is shifted to 1-based and climbs by its lowest set bit. Adding -1
  // to the unsigned cells wraps to the right count.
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
    // With styles over merged indices 2 to 9 and 4 to 6, the first gets start 2 and end 9 - 3 = 6.
    // Its anchors then stop being pending, and the second gets start 4 and end 6 - 1 = 5.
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

// Walks the runs in order without splaying, so the history stays unchanged. It needs a history
// replayed without a placeholder, which has neither text nor values to write.
void SequenceHistory::write(ContainerStateBox& box) const {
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
        // Rejoins runs that replay split: text is appended only if the last element is text and
        // its next id, Lamport time included, is exactly this run's id.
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
    // The fast assignment was refused, so the content is rebuilt run by run from the history;
    // `elems` and `styles` have been given away by now.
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

// Lifts x above its parent, which must exist, and keeps the order of the atoms.
void SequenceHistory::rotate(Run* x) {
  Run* p = x->parent;
  Run* g = p->parent;
  int side = p->child[1] == x;
  Run* b = x->child[side ^ 1];
  p->child[side] = b;
  if (b) b->parent = p;
  x->child[side ^ 1] = p;
  p->parent = x;
  x->parent = g;
  if (g)
    g->child[g->child[1] == p] = x;
  else
    root_ = x;
  // p is now a child of x, so its sums must be redone first. The sums above x do not change, as
  // the subtree holds the same atoms.
  update(p);
  update(x);
}

// Brings x to the root. When x and its parent are children on the same side, the parent is rotated
// first, which gives splaying its amortized logarithmic cost. The order of runs stays, so a walk
// with next may go on after a splay.
void SequenceHistory::splay(Run* x) {
  while (x->parent) {
    Run* p = x->parent;
    Run* g = p->parent;
    if (g) rotate((g->child[1] == p) == (p->child[1] == x) ? p : x);
    rotate(x);
  }
}

// In-order successor, or null after the last run: the leftmost run of the right subtree, else the
// first ancestor reached from its left side.
Run* SequenceHistory::next(Run* r) {
  if (r->child[1]) {
    r = r->child[1];
    while (r->child[0]) r = r->child[0];
    return r;
  }
  while (r->parent && r->parent->child[1] == r) r = r->parent;
  return r->parent;
}

// n must lie between 1 and the tree's total of the measure, or the descent runs into a null child;
// callers check this first. Runs that contribute 0 are passed over.
Run* SequenceHistory::find_nth(uint64_t n, uint64_t (*sub)(const Run*),
                               uint64_t (Run::*own)() const, uint32_t* off) {
  Run* r = root_;
  for (;;) {
    uint64_t l = sub(r->child[0]);
    if (n <= l) {
      r = r->child[0];
      continue;
    }
    // With 4 atoms on the left and 3 in this run, n = 6 becomes 2, which falls in this run at
    // offset 1.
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

// Uses the cached sums to jump over a gap of any length instead of walking it. A run is inserted
// as a whole or not at all, so the atom found is the first of its run.
Run* SequenceHistory::next_inserted(Run* prev) {
  uint64_t rank = 0;  // inserted atoms up to and including prev
  if (prev) {
    splay(prev);
    rank = ins(prev->child[0]) + prev->inserted_len();
  }
  if (!root_ || ins(root_) <= rank) return nullptr;
  uint32_t off = 0;
  return find_nth(rank + 1, &SequenceHistory::ins, &Run::inserted_len, &off);
}

// Hangs the node, which must have no children, into the free slot right after prev, or before the
// leftmost run when prev is null.
void SequenceHistory::insert_after(Run* prev, Run* node) {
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
  // The splay also redoes the sums of every former ancestor, which do not count the new node yet.
  splay(node);
}

template <typename F>
void SequenceHistory::modify(Run* r, F&& f) {
  if (bulk_) {
    f(*r);
    return;
  }
  splay(r);
  f(*r);
  update(r);
}

void SequenceHistory::recount_all() {
  if (!root_) return;
  std::vector<Run*> order;
  order.reserve(runs_.size());
  // Lists parents before children without recursion, since a splay tree can be very deep; going
  // through the list backwards then has the children's sums ready.
  order.push_back(root_);
  for (size_t i = 0; i < order.size(); ++i)
    for (Run* c : order[i]->child)
      if (c) order.push_back(c);
  for (size_t i = order.size(); i-- > 0;) update(order[i]);
}

Run* SequenceHistory::new_run(Run proto) {
  // A deque does not move its elements when it grows at the end, so the Run pointers in the tree
  // and the index stay valid.
  runs_.push_back(std::move(proto));
  Run* r = &runs_.back();
  r->child[0] = r->child[1] = r->parent = nullptr;
  auto it = by_id_.find(r->peer);
  if (it == by_id_.end()) it = by_id_.try_emplace(r->peer, &pool_).first;
  it->second.emplace_hint(it->second.end(), r->counter, r);
  return r;
}

// `at` must lie strictly inside the run. Splitting a run of 5 atoms at counter 10 by 2 leaves 10
// and 11; the right part has 12 to 14 and the left origin 11. Both parts point into the same text
// or values, and the copied flags hold for both.
Run* SequenceHistory::split(Run* r, uint32_t at) {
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

Run* SequenceHistory::find_id(ID id, uint32_t* off) const {
  auto p = by_id_.find(id.peer);
  if (p == by_id_.end()) return nullptr;
  // The last run starting at or before the counter is the only candidate; the check of its end
  // rules out ids in a gap.
  auto it = p->second.upper_bound(id.counter);
  if (it == p->second.begin()) return nullptr;
  --it;
  Run* r = it->second;
  if (id.counter >= r->end()) return nullptr;
  *off = static_cast<uint32_t>(id.counter - r->counter);
  return r;
}

std::optional<std::pair<Counter, Counter>> SequenceHistory::alias_of(ID id) const {
  auto p = aliases_.find(id.peer);
  if (p == aliases_.end()) return std::nullopt;
  auto it = p->second.upper_bound(id.counter);
  if (it == p->second.begin()) return std::nullopt;
  --it;
  if (id.counter >= it->second.end) return std::nullopt;
  // For a piece of real counters 20 to 24 aliased from synthetic 100, id 22 gives 102 and the
  // exclusive end 25.
  return std::make_pair(it->second.synthetic + (id.counter - it->first), it->second.end);
}

// Goes through the range piece by piece, checking parts already aliased and filling the gaps. If
// 10 to 13 map to 50 onwards, adding 8 to 15 from 48 adds 8 and 9, confirms 10 to 13, then adds 14
// and 15 from 54.
Result<void, ZuvoError> SequenceHistory::add_alias(ID real, Counter synth, uint32_t n) {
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

// Jumps from the end of one run or alias piece to the next, so the cost follows the number of
// pieces, not n.
bool SequenceHistory::ids_known(ID lo, uint32_t n) const {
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

Result<void, ZuvoError> SequenceHistory::resolve_by_position(const ListDelete& d) {
  uint32_t n = static_cast<uint32_t>(d.len());
  int64_t s = d.start_pos();
  // Keeps the lookups below within the visible atoms, as find_visible needs.
  if (s < 0 || static_cast<uint64_t>(s) + n > vis(root_))
    return ZuvoError::DecodeError("a deletion beyond the sequence");
  // Atoms in position order have ascending ids from id_start, in either direction.
  for (uint32_t j = 0; j < n;) {
    uint32_t off = 0;
    // Nothing is hidden during this loop, so the positions stay fixed and j can simply be added.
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

Result<void, ZuvoError> SequenceHistory::remove_part(PeerID peer, Counter counter,
                                                     const ListDelete& d, bool in_old) {
  uint32_t n = static_cast<uint32_t>(d.len());
  // Position lookup is needed only if some id is still unknown; it must come first, because
  // adjust_deletions finds placeholder atoms through the aliases it creates.
  if (old_ && !ids_known(d.id_start, n)) ZUVO_TRY(resolve_by_position(d));
  // Both directions remove the ids id_start .. id_start + n - 1.
  ZUVO_TRY(adjust_deletions(d.id_start, n, +1, in_old));
  record(peer, OpRecord{counter, n, true, d.id_start, d.forward()});
  return {};
}

// Splitting to the exact range lets f set flags for whole runs, which keeps every atom of a run in
// the same state. For a run of 10 to 19 and the range 12 to 14, it splits before 12 and after 14.
template <typename F>
Result<void, ZuvoError> SequenceHistory::for_runs(PeerID peer, Counter from, Counter to, F&& f) {
  while (from < to) {
    uint32_t off = 0;
    Run* r = find_id(ID(peer, from), &off);
    if (!r && peer != kPlaceholderPeer) {
      if (auto a = alias_of(ID(peer, from))) {
        Counter e = std::min(a->second, to);
        // Aliased ids are handled as a range of the placeholder; that peer never takes this
        // branch, so the recursion is one level deep.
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

// Deletions are counted because concurrent ops can delete the same atom, and retreating one must
// leave it hidden by the other. The two flags are only ever set, so they survive a retreat.
Result<void, ZuvoError> SequenceHistory::adjust_deletions(ID lo, uint32_t n, int delta,
                                                          bool in_old) {
  return for_runs(lo.peer, lo.counter, lo.counter + static_cast<Counter>(n), [&](Run* r) {
    modify(r, [&](Run& x) {
      x.deletions += delta;
      if (delta > 0) x.ever_deleted = true;
      if (in_old) x.old_deleted = true;
    });
  });
}

// Counts the records overlapping the range, including those only partly inside it.
size_t SequenceHistory::records_in(PeerID peer, Counter from, Counter to) const {
  if (from >= to) return 0;
  auto it = records_.find(peer);
  if (it == records_.end()) return 0;
  const std::vector<OpRecord>& recs = it->second;
  auto lo = std::partition_point(recs.begin(), recs.end(),
                                 [&](const OpRecord& r) { return r.end() <= from; });
  auto hi = std::partition_point(lo, recs.end(), [&](const OpRecord& r) { return r.counter < to; });
  return static_cast<size_t>(hi - lo);
}

Result<void, ZuvoError> SequenceHistory::move_range(PeerID peer, Counter from, Counter to,
                                                    bool advance) {
  auto it = records_.find(peer);
  if (it == records_.end()) return {};
  const std::vector<OpRecord>& recs = it->second;
  auto pos = std::partition_point(recs.begin(), recs.end(),
                                  [&](const OpRecord& r) { return r.end() <= from; });
  for (; pos != recs.end() && pos->counter < to; ++pos) {
    const OpRecord& rec = *pos;
    // A range may start or end within an op, so only the shared part is moved.
    Counter a = std::max(rec.counter, from), b = std::min(rec.end(), to);
    if (!rec.is_delete) {
      ZUVO_TRY(
          for_runs(peer, a, b, [&](Run* r) { modify(r, [&](Run& x) { x.inserted = advance; }); }));
      continue;
    }
    uint32_t n = static_cast<uint32_t>(b - a);
    Counter k = a - rec.counter;  // first atom of the op in the range
    // A backward op's first atom removes the highest id. With target 10, length 5, k = 1 and n =
    // 2, the removed ids are 13 and 12, so lo is 10 + 5 - 1 - 2 = 12.
    ID lo = rec.forward
                ? rec.target.inc(k)
                : rec.target.inc(static_cast<Counter>(rec.len) - k - static_cast<Counter>(n));
    ZUVO_TRY(adjust_deletions(lo, n, advance ? +1 : -1));
  }
  return {};
}

}  // namespace zuvo::doc::sequence
