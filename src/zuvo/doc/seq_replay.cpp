// Sequence history: rebuilds list and text containers by replaying their ops in causal order.
//
// Every atom ever inserted stays in `order` (tombstones included) with its origin_left and
// origin_right. Each op is checked out at its author's version V (the closure of its change's
// deps plus the change's earlier atoms): an atom is visible in V when V includes its insertion
// and none of its deletions. An insertion finds its place among the concurrent (future) atoms
// with the origin scan; a deletion marks the atoms it names by id. At the end the visible atoms
// of the full version become the container's state.
//
// The checkout is a scan, O(atoms) per insertion; it runs only when a merge is not a plain
// fast-forward of the state.

#include <unordered_map>
#include <unordered_set>

#include "doc/doc_inner.h"

namespace zuvo::internal {

namespace {

struct Atom {
  IdFull id;
  std::optional<ID> left, right;
  std::string text;  // one scalar value for text atoms
  ZuvoValue value;   // list atoms
  int kind = 0;      // 0 text/value, 1 style start, 2 style end
  StyleRec style;    // starts; for ends, style.id is the start's id
  // Concurrent changes can each delete the same atom, and a version may include just one of those
  // deletions, so every deleter is kept.
  std::vector<ID> deleters;
};

// Calls must come in causal order: `insert` looks for its neighbours, and `remove` for its target,
// among atoms already here. `write` comes last.
class Replayer {
 public:
  explicit Replayer(bool is_text) : is_text_(is_text) {}

  bool visible(const Atom& a, const VersionVector& v) const {
    if (!v.includes_id(a.id.id())) return false;
    for (const ID& d : a.deleters)
      if (v.includes_id(d)) return false;
    return true;
  }

  // `pos` counts atoms visible in `v`, style anchors included, and `span` must not be empty. With
  // a, b, c in order and b deleted in `v`, pos 2 stops at c: idx is 3 and c is the left origin.
  // Position 0 has no left origin.
  Result<void, ZuvoError> insert(uint32_t pos, std::vector<Atom> span, const VersionVector& v) {
    size_t idx = 0;
    std::optional<ID> left;
    if (pos > 0) {
      uint32_t count = 0;
      bool found = false;
      for (size_t i = 0; i < order_.size(); ++i) {
        if (visible(atoms_[order_[i]], v) && ++count == pos) {
          idx = i + 1;
          left = atoms_[order_[i]].id.id();
          found = true;
          break;
        }
      }
      // Here `count` is the whole visible length: with 3 visible atoms, pos 3 appends and pos 4
      // fails.
      if (!found) return ZuvoError::OutOfBound(pos, count, "Position: sequence history");
    }
    // Only insertion is tested here, not visibility, so a tombstone known to `v` ends the run and
    // can be the right origin. Everything in [idx, r) is unknown to the author.
    size_t r = idx;
    while (r < order_.size() && !v.includes_id(atoms_[order_[r]].id.id())) ++r;
    std::optional<ID> right;
    if (r < order_.size()) right = atoms_[order_[r]].id.id();
    PeerID xpeer = span[0].id.peer;

    auto index_of = [&](ID id) -> size_t {
      auto it = by_id_.find(id);
      if (it == by_id_.end()) return order_.size();
      for (size_t i = 0; i < order_.size(); ++i)
        if (order_[i] == it->second) return i;
      return order_.size();
    };
    // A right origin counts only if that atom has the same left origin as the new span. Otherwise
    // it compares as the end of the sequence, like a missing one.
    auto right_parent = [&](const std::optional<ID>& orr) -> size_t {
      if (!orr) return order_.size();
      auto it = by_id_.find(*orr);
      if (it == by_id_.end() || atoms_[it->second].left != left) return order_.size();
      return index_of(*orr);
    };

    size_t place = idx;
    bool scanning = false;
    std::unordered_set<ID, IdHash> visited;
    for (size_t i = idx; i < r; ++i) {
      const Atom& o = atoms_[order_[i]];
      // The scan stays among atoms that share our left origin or descend, through left origins,
      // from one already passed. The first other atom ends it.
      if (o.left != left && !(o.left && visited.count(*o.left))) break;
      visited.insert(o.id.id());
      if (o.left == left) {
        if (o.right == right) {
          // Lower peers go first, whichever is replayed first. If peer 1's atom is here and peer 2
          // inserts, the scan passes it; if peer 2's is here and peer 1 inserts, it breaks before
          // it. Both give 1, 2.
          if (o.id.peer > xpeer) break;
          scanning = false;
        } else {
          size_t po = right_parent(o.right), px = right_parent(right);
          if (po < px) {
            // The atom's right origin lies nearer than ours, so the choice stays open: `place`
            // holds still while the scan reads on. A later sibling can clear the flag and carry
            // `place` past all of them; otherwise the span lands before this atom.
            scanning = true;
          } else if (po == px) {
            if (o.id.peer > xpeer) break;
            scanning = false;
          } else {
            scanning = false;
          }
        }
      }
      if (!scanning) place = i + 1;
    }
    std::vector<uint32_t> ids;
    // Each atom takes the one before it as left origin, and all share one right origin. A later
    // scan therefore passes the run as a whole instead of landing inside it.
    std::optional<ID> prev = left;
    for (Atom& a : span) {
      a.left = prev;
      a.right = right;
      prev = a.id.id();
      uint32_t n = static_cast<uint32_t>(atoms_.size());
      by_id_[a.id.id()] = n;
      atoms_.push_back(std::move(a));
      ids.push_back(n);
    }
    // Only indices move here; `atoms_` just grows, so the indices held in `by_id_` stay valid.
    order_.insert(order_.begin() + static_cast<long>(place), ids.begin(), ids.end());
    return {};
  }

  // The atom keeps its place in `order_`, since later insertions may still have it as an origin.
  Result<void, ZuvoError> remove(ID target, ID by) {
    auto it = by_id_.find(target);
    if (it == by_id_.end())
      return ZuvoError::DecodeError("a deletion names an element the container never had");
    atoms_[it->second].deleters.push_back(by);
    return {};
  }

  void write(ContainerStateBox& box, const VersionVector& full) {
    if (box.text) {
      box.text->clear();
      for (uint32_t i : order_) {
        const Atom& a = atoms_[i];
        if (!visible(a, full)) continue;
        if (a.kind == 0) box.text->append_text(a.text, a.id);
        else box.text->append_anchor(a.style, a.kind == 2, a.id);
      }
    } else if (box.list) {
      box.list->tree.clear();
      for (uint32_t i : order_) {
        const Atom& a = atoms_[i];
        if (!visible(a, full)) continue;
        box.list->tree.insert(box.list->tree.end_cursor(), ListElem{a.value, a.id});
      }
    }
  }

  const Atom* find(ID id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &atoms_[it->second];
  }

 private:
  bool is_text_;
  std::vector<Atom> atoms_;
  std::vector<uint32_t> order_;
  std::unordered_map<ID, uint32_t, IdHash> by_id_;
};

}  // namespace

Result<void, ZuvoError> DocInner::replay_sequences(const std::unordered_set<uint32_t>& containers) {
  if (containers.empty()) return {};
  std::unordered_map<uint32_t, Replayer> replayers;
  for (uint32_t c : containers) {
    bool is_text = container_type(c).kind() == ContainerKind::Text;
    replayers.emplace(c, Replayer(is_text));
  }
  for (const Change* ch : oplog_.all_changes_causal()) {
    bool touches = false;
    for (const Op& op : ch->ops)
      if (replayers.count(op.container)) touches = true;
    if (!touches) continue;
    VersionVector base = oplog_.vv_of_deps(ch->deps);
    for (const Op& op : ch->ops) {
      auto it = replayers.find(op.container);
      if (it == replayers.end()) continue;
      Replayer& rp = it->second;
      // Lamport times advance with counters: in a change starting at counter 10 with Lamport 40,
      // the op at counter 13 gets 43.
      IdFull id(ch->id.peer, op.counter, ch->lamport + static_cast<Lamport>(op.counter - ch->id.counter));
      VersionVector v = base;
      // The end is exclusive: for an op at counter 13 the version covers this peer's atoms up to
      // 12, not the op itself.
      v.extend_to_include_end_id(ID(ch->id.peer, op.counter));
      if (auto* t = std::get_if<TextInsert>(&op.content)) {
        std::vector<Atom> span;
        std::string_view s = t->slice.view();
        size_t i = 0;
        for (uint32_t k = 0; k < t->unicode_len && i < s.size(); ++k) {
          // UTF-8 continuation bytes (10xxxxxx) stay with their lead byte: "aé" is three bytes but
          // two atoms, with consecutive counters.
          size_t j = i + 1;
          while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
          Atom a;
          a.id = id.inc(static_cast<Counter>(k));
          a.text = std::string(s.substr(i, j - i));
          span.push_back(std::move(a));
          i = j;
        }
        if (!span.empty()) ZUVO_TRY(rp.insert(t->pos, std::move(span), v));
      } else if (auto* l = std::get_if<ListInsert>(&op.content)) {
        std::vector<Atom> span;
        for (size_t k = 0; k < l->values.size(); ++k) {
          Atom a;
          a.id = id.inc(static_cast<Counter>(k));
          a.value = l->values[k];
          span.push_back(std::move(a));
        }
        if (!span.empty()) ZUVO_TRY(rp.insert(l->pos, std::move(span), v));
      } else if (auto* d = std::get_if<ListDelete>(&op.content)) {
        // Each deleted atom gets its own deletion id, so a version that includes only part of the
        // op hides only that part.
        for (int64_t k = 0; k < d->len(); ++k)
          ZUVO_TRY(rp.remove(d->target_of_atom(k),
                             ID(ch->id.peer, op.counter + static_cast<Counter>(k))));
      } else if (auto* s = std::get_if<StyleStart>(&op.content)) {
        Atom a;
        a.id = id;
        a.kind = 1;
        a.style = StyleRec{id, s->key, s->value, s->info};
        std::vector<Atom> span;
        span.push_back(std::move(a));
        ZUVO_TRY(rp.insert(s->start, std::move(span), v));
        // The start anchor now occupies a position itself, which shifts the end by one: a style
        // over 2 to 5 puts its end anchor at position 6.
        pending_end_[op.container] = {id, s->end + 1};
      } else if (std::holds_alternative<StyleEnd>(op.content)) {
        auto pe = pending_end_.find(op.container);
        // The end must directly follow its start, with the same peer and the next counter.
        if (pe == pending_end_.end() || pe->second.first.id() != ID(id.peer, id.counter - 1))
          return ZuvoError::DecodeError("a style end without its start");
        Atom a;
        a.id = id;
        a.kind = 2;
        a.style.id = pe->second.first;
        uint32_t pos = pe->second.second;
        pending_end_.erase(pe);
        std::vector<Atom> span;
        span.push_back(std::move(a));
        ZUVO_TRY(rp.insert(pos, std::move(span), v));
      }
    }
  }
  // Starts whose end never came must not pair up with an end in a later replay.
  pending_end_.clear();
  const VersionVector& full = oplog_.vv();
  // States are written only after the whole history has replayed, so an error returned above
  // leaves no partly replayed sequence in them.
  for (auto& [c, rp] : replayers) rp.write(state(c), full);
  return {};
}

}  // namespace zuvo::internal
