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

#include "sequence_history.h"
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

using sequence::AtomKind;
using sequence::kNoIndex;
using sequence::kPlaceholderLen;
using sequence::kPlaceholderPeer;
using sequence::Run;
using sequence::SequenceHistory;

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
      if (by_lamport[child]->id.peer == c->id.peer && !same_peer)
        same_peer = child;
      else
        stack.push_back(child);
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
                                       const std::vector<const Change*>& order,
                                       const OpLog& oplog) {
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
