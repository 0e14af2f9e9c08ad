#pragma once
// A plain, quadratic rendition of the sequence merge for lists and texts, as a reference for the
// engine's: every atom is kept in one vector, every op is replayed in causal order at its own
// version, and concurrent insertions are placed by the origin scan. Slow, but small enough to
// trust; tests compare the engine's values with it.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zuvo/oplog/op.h"
#include "zuvo/doc.h"

namespace zuvo::testing {

class SequenceModel {
 public:
  // Replays the ops of container `index` from the whole history of `doc`.
  SequenceModel(const ZuvoDoc& doc, uint32_t index) {
    std::vector<std::shared_ptr<const oplog::Change>> changes;
    for (const ChangeInfo& info : doc.changes()) changes.push_back(doc.change_at(info.id));
    // Lamport order is a causal order.
    std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
      return std::make_pair(a->lamport, a->id.peer) < std::make_pair(b->lamport, b->id.peer);
    });
    for (const auto& c : changes) {
      VersionVector before;
      for (const ID& d : c->deps) before.merge(version_through(d));
      before_[c->id.peer][c->id.counter] = {c->ctr_end(), before};
      for (const oplog::Op& op : c->ops) {
        if (op.container != index) continue;
        if (!apply(*c, op, before)) return;
      }
    }
  }

  // An error met while replaying (an op that cannot be placed), or empty.
  const std::string& error() const { return error_; }

  ZuvoValue list_value() const {
    ZuvoListValue out;
    VersionVector all = everything();
    for (const Atom& a : atoms_)
      if (!a.anchor && visible(a, all)) out.push_back(a.value);
    return ZuvoValue(std::move(out));
  }

  // The text as runs with the styles whose anchors enclose them: per key, the style with the
  // greatest (Lamport, peer) decides; a null value removes the key.
  std::vector<ZuvoText::Delta> delta() const {
    std::vector<ZuvoText::Delta> out;
    VersionVector all = everything();
    for (size_t i = 0; i < atoms_.size(); ++i) {
      const Atom& a = atoms_[i];
      if (a.anchor || !visible(a, all)) continue;
      std::map<std::string, const Style*> winners;
      for (const auto& [start, style] : styles_) {
        auto s = index_of(start), e = index_of(ID(start.peer, start.counter + 1));
        if (!s || !e || !(*s < i && i < *e)) continue;
        const Style*& w = winners[style.key];
        if (!w || std::make_pair(w->lamport, w->peer) < std::make_pair(style.lamport, style.peer))
          w = &style;
      }
      std::map<std::string, ZuvoValue> attrs;
      for (const auto& [key, w] : winners)
        if (!w->value.is_null()) attrs.emplace(key, w->value);
      std::optional<std::map<std::string, ZuvoValue>> attributes;
      if (!attrs.empty()) attributes = std::move(attrs);
      if (!out.empty() && out.back().attributes == attributes)
        out.back().insert += a.text;
      else
        out.push_back({a.text, std::move(attributes)});
    }
    return out;
  }

  std::string text() const {
    std::string out;
    VersionVector all = everything();
    for (const Atom& a : atoms_)
      if (!a.anchor && visible(a, all)) out += a.text;
    return out;
  }

 private:
  struct Style {
    std::string key;
    ZuvoValue value;
    Lamport lamport = 0;
    PeerID peer = 0;
  };

  struct Atom {
    ID id;
    std::optional<ID> origin_left, origin_right;
    bool anchor = false;
    std::string text;
    ZuvoValue value;
    std::vector<ID> deleted_by;
  };

  // The version that includes `id` and everything it was made on.
  VersionVector version_through(const ID& id) const {
    auto p = before_.find(id.peer);
    if (p == before_.end()) return {};
    auto it = p->second.upper_bound(id.counter);
    if (it == p->second.begin()) return {};
    --it;
    VersionVector v = it->second.second;
    v.set_end(id.peer, std::max(v.get(id.peer), id.counter + 1));
    return v;
  }

  VersionVector everything() const {
    VersionVector v;
    for (const auto& [peer, m] : before_)
      if (!m.empty()) v.set_end(peer, std::prev(m.end())->second.first);
    return v;
  }

  static bool visible(const Atom& a, const VersionVector& v) {
    if (!v.includes_id(a.id)) return false;
    for (const ID& d : a.deleted_by)
      if (v.includes_id(d)) return false;
    return true;
  }

  std::optional<size_t> index_of(const std::optional<ID>& id) const {
    if (!id) return std::nullopt;
    for (size_t i = 0; i < atoms_.size(); ++i)
      if (atoms_[i].id == *id) return i;
    return std::nullopt;
  }

  bool fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  bool apply(const oplog::Change& c, const oplog::Op& op, const VersionVector& before) {
    auto at_atom = [&](uint32_t k) {
      VersionVector v = before;
      v.set_end(c.id.peer, op.counter + static_cast<Counter>(k));
      return v;
    };
    ID first(c.id.peer, op.counter);
    if (auto* ins = std::get_if<oplog::ListInsert>(&op.content)) {
      for (uint32_t k = 0; k < ins->values.size(); ++k) {
        Atom a;
        a.id = first.inc(static_cast<Counter>(k));
        a.value = ins->values[k];
        if (!insert(std::move(a), ins->pos + k, at_atom(k))) return false;
      }
    } else if (auto* t = std::get_if<oplog::TextInsert>(&op.content)) {
      std::string_view s = t->slice.view();
      for (uint32_t k = 0; k < t->unicode_len; ++k) {
        size_t from = oplog::utf8_offset_of(s, k), to = oplog::utf8_offset_of(s, k + 1);
        Atom a;
        a.id = first.inc(static_cast<Counter>(k));
        a.text = std::string(s.substr(from, to - from));
        if (!insert(std::move(a), t->pos + k, at_atom(k))) return false;
      }
    } else if (auto* st = std::get_if<oplog::StyleStart>(&op.content)) {
      style_ends_[first] = st->end;
      styles_[first] = Style{std::string(st->key.str()), st->value,
                             c.lamport + static_cast<Lamport>(op.counter - c.id.counter), c.id.peer};
      Atom a;
      a.id = first;
      a.anchor = true;
      if (!insert(std::move(a), st->start, at_atom(0))) return false;
    } else if (std::holds_alternative<oplog::StyleEnd>(op.content)) {
      auto it = style_ends_.find(ID(c.id.peer, op.counter - 1));
      if (it == style_ends_.end()) return fail("a style end without its start");
      Atom a;
      a.id = first;
      a.anchor = true;
      if (!insert(std::move(a), it->second + 1, at_atom(0))) return false;
    } else if (auto* d = std::get_if<oplog::ListDelete>(&op.content)) {
      for (int64_t k = 0; k < d->len(); ++k) {
        auto i = index_of(d->target_of_atom(k));
        if (!i) return fail("a deletion of an unknown atom");
        atoms_[*i].deleted_by.push_back(first.inc(static_cast<Counter>(k)));
      }
    }
    return true;
  }

  // Insertion of one atom at visible position `pos` of version `v`.
  bool insert(Atom x, uint32_t pos, const VersionVector& v) {
    size_t start = 0;
    if (pos > 0) {
      uint32_t seen = 0;
      size_t i = 0;
      for (; i < atoms_.size(); ++i)
        if (visible(atoms_[i], v) && ++seen == pos) break;
      if (i == atoms_.size()) return fail("an insertion beyond the end");
      x.origin_left = atoms_[i].id;
      start = i + 1;
    }
    size_t right = start;
    while (right < atoms_.size() && !v.includes_id(atoms_[right].id)) ++right;
    if (right < atoms_.size()) x.origin_right = atoms_[right].id;

    // Where an insertion's right parent lies; the end of the sequence when it has none.
    auto right_parent = [&](const Atom& a) {
      auto r = index_of(a.origin_right);
      if (r && atoms_[*r].origin_left == x.origin_left) return *r;
      return atoms_.size();
    };
    size_t place = start;
    bool scanning = false;
    std::set<ID> visited;
    size_t px = right_parent(x);
    for (size_t i = start; i < right; ++i) {
      const Atom& o = atoms_[i];
      if (o.origin_left != x.origin_left && !(o.origin_left && visited.count(*o.origin_left))) break;
      visited.insert(o.id);
      if (o.origin_left == x.origin_left) {
        if (o.origin_right == x.origin_right) {
          if (o.id.peer > x.id.peer) break;
          scanning = false;
        } else {
          size_t po = right_parent(o);
          if (po < px) {
            scanning = true;
          } else if (po == px) {
            if (o.id.peer > x.id.peer) break;
            scanning = false;
          } else {
            scanning = false;
          }
        }
      }
      if (!scanning) place = i + 1;
    }
    atoms_.insert(atoms_.begin() + static_cast<std::ptrdiff_t>(place), std::move(x));
    return true;
  }

  std::vector<Atom> atoms_;
  // Per peer, per first counter of a change: (its end, the version it was made on).
  std::map<PeerID, std::map<Counter, std::pair<Counter, VersionVector>>> before_;
  std::map<ID, uint32_t> style_ends_;
  std::map<ID, Style> styles_;  // by the id of the start anchor
  std::string error_;
};

}  // namespace zuvo::testing
