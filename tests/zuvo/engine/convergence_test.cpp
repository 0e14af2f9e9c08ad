// Property: replicas that make random concurrent edits (maps, lists, rich text, nested children)
// and exchange them as update streams and snapshots, in random orders, duplicated and ahead of
// what they depend on, end identical; and every replica's state is what its own history gives.
//
// ZUVO_CONVERGENCE_SEEDS=n runs seeds 1..n (a longer local soak); ZUVO_CONVERGENCE_SEED=s runs
// only seed s; ZUVO_CONVERGENCE_STEPS=n lengthens every run; ZUVO_CONVERGENCE_TRACE=1 prints
// every step of the run to standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "zuvo/encoding/snapshot_body.h"
#include "sequence_model.h"
#include "test_util.h"
#include "zuvo/doc.h"
#include "zuvo/encoding.h"
#include "zuvo/kv/mem_kv_store.h"

namespace zuvo {
namespace {

using testing::snapshot_of;
using testing::updates_of;
using Blob = std::vector<uint8_t>;

// The document as a value in which texts keep their styles: maps and lists as their values,
// texts as their deltas.
ZuvoValue rich(const ValueOrContainer& v);

ZuvoValue rich_map(const ZuvoMap& m) {
  std::vector<std::pair<std::string, ValueOrContainer>> entries;
  m.for_each([&](std::string_view k, const ValueOrContainer& v) { entries.emplace_back(k, v); });
  ZuvoMapValue out;
  for (const auto& [k, v] : entries) out.emplace(k, rich(v));
  return ZuvoValue(std::move(out));
}

ZuvoValue rich(const ValueOrContainer& v) {
  if (auto m = v.as_map()) return rich_map(*m);
  if (auto t = v.as_text()) return t->to_delta_value();
  if (auto l = v.as_list()) {
    ZuvoListValue out;
    for (uint32_t i = 0, n = l->len(); i < n; ++i) out.push_back(rich(*l->get(i)));
    return ZuvoValue(std::move(out));
  }
  return v.as_value() ? *v.as_value() : ZuvoValue();
}

ZuvoValue rich_doc(const ZuvoDoc& d) {
  ZuvoMapValue all;
  all.emplace("m", rich_map(d.get_map("m")));
  all.emplace("l", rich(ValueOrContainer(d.get_list("l"))));
  all.emplace("t", d.get_text("t").to_delta_value());
  return ZuvoValue(std::move(all));
}

// ZUVO_CONVERGENCE_STEPS=n adds n steps to every run (longer histories for a soak).
int extra_steps() {
  static const int n = std::getenv("ZUVO_CONVERGENCE_STEPS") ? std::atoi(std::getenv("ZUVO_CONVERGENCE_STEPS")) : 0;
  return n;
}

bool tracing() {
  static const bool on = std::getenv("ZUVO_CONVERGENCE_TRACE") != nullptr;
  return on;
}

class Editor {
 public:
  explicit Editor(std::mt19937_64& rng) : rng_(rng) {}
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  void edit(ZuvoDoc& doc) {
    switch (below(10)) {
      case 0: case 1: edit_map(doc.get_map("m"), 0); break;
      case 2: case 3: edit_list(doc.get_list("l")); break;
      case 4: case 5: case 6: edit_text(doc.get_text("t")); break;
      case 7: {
        auto t = doc.get_map("m").get_or_create_container("x", ZuvoText());
        if (t) edit_text(*t);
        break;
      }
      default: {
        // Into a child of the list.
        auto l = doc.get_list("l");
        if (l.len() == 0) return edit_list(l);
        auto e = l.get(below(l.len()));
        if (auto m = e->as_map()) return edit_map(*m, 1);
        if (auto t = e->as_text()) return edit_text(*t);
        edit_list(l);
      }
    }
  }

 private:
  void note(const std::string& what) {
    if (tracing()) std::cerr << "    " << what << "\n";
  }

  void edit_map(ZuvoMap m, int depth) {
    std::string key = "k" + std::to_string(below(4));
    switch (below(7)) {
      case 0: case 1: {
        ZuvoValue v = below(2) ? ZuvoValue(static_cast<int64_t>(below(5))) : ZuvoValue("s");
        note("map " + key + " = " + v.debug_string());
        (void)m.insert(key, v);
        break;
      }
      case 2:
        note("map delete " + key);
        (void)m.delete_(key);
        break;
      case 3: {
        // Overwrites whatever the key held, children included.
        note("map " + key + " = new text");
        ZuvoText detached;
        (void)detached.insert(0, "new");
        (void)m.insert_container(key, detached);
        break;
      }
      case 4: {
        note("map " + key + " = new map");
        ZuvoMap detached;
        (void)detached.insert("a", 1);
        (void)m.insert_container(key, detached);
        break;
      }
      case 5:
        if (depth < 2) {
          auto c = m.get_or_create_container("c", ZuvoMap());
          note("into map child c");
          if (c) edit_map(*c, depth + 1);
        }
        break;
      default: {
        auto t = m.get_or_create_container("x", ZuvoText());
        note("into text child x");
        if (t) edit_text(*t);
      }
    }
  }

  void edit_list(ZuvoList l) {
    uint32_t len = l.len();
    switch (below(7)) {
      case 0: case 1: {
        uint32_t at = below(len + 1);
        note("list insert at " + std::to_string(at));
        (void)l.insert(at, static_cast<int64_t>(below(100)));
        break;
      }
      case 2:
        if (len > 0) {
          uint32_t p = below(len), n = 1 + below(std::min(3u, len - p));
          note("list delete " + std::to_string(p) + "+" + std::to_string(n));
          (void)l.delete_(p, n);
        }
        break;
      case 3:
        if (len > 0) {
          // Single deletions right to left: one backward span.
          uint32_t p = below(len), n = 1 + below(std::min(3u, p + 1));
          note("list delete backwards from " + std::to_string(p) + " x" + std::to_string(n));
          for (uint32_t i = 0; i < n; ++i) (void)l.delete_(p - i, 1);
        }
        break;
      case 4: {
        uint32_t at = below(len + 1);
        note("list insert map at " + std::to_string(at));
        auto c = l.insert_container(at, ZuvoMap());
        if (c) (void)c->insert("v", static_cast<int64_t>(below(10)));
        break;
      }
      case 5: {
        uint32_t at = below(len + 1);
        note("list insert text at " + std::to_string(at));
        auto c = l.insert_container(at, ZuvoText());
        if (c) (void)c->insert(0, "li");
        break;
      }
      default:
        note("list push x3");
        for (int i = 0; i < 3; ++i) (void)l.push(i);
    }
  }

  void edit_text(ZuvoText t) {
    static const char* kWords[] = {"a", "bc", "\xC3\xA9t\xC3\xA9", "xyz ", "\xF0\x9F\x98\x80"};
    static const char* kKeys[] = {"bold", "italic", "link", "comment", "comment:7"};
    uint32_t len = t.len_unicode();
    switch (below(8)) {
      case 0: case 1: {
        // Typing: inserts that continue each other.
        uint32_t at = below(len + 1);
        note("text type at " + std::to_string(at));
        for (uint32_t i = 0, n = 1 + below(3); i < n; ++i) {
          uint32_t before = t.len_unicode();
          if (!t.insert(at, kWords[below(5)])) break;
          at += t.len_unicode() - before;
        }
        break;
      }
      case 2: {
        uint32_t at = below(len + 1);
        std::string text = kWords[below(5)];
        if (below(8) == 0)  // a paste
          for (int i = 0; i < 6; ++i) text += kWords[below(5)];
        note("text insert at " + std::to_string(at) + ": " + text);
        (void)t.insert(at, text);
        break;
      }
      case 3:
        if (len > 0) {
          uint32_t p = below(len), n = 1 + below(std::min(4u, len - p));
          note("text delete " + std::to_string(p) + "+" + std::to_string(n));
          (void)t.delete_(p, n);
        }
        break;
      case 4:
        if (len > 0) {
          uint32_t p = below(len), n = 1 + below(std::min(3u, p + 1));
          note("text backspace from " + std::to_string(p) + " x" + std::to_string(n));
          for (uint32_t i = 0; i < n; ++i) (void)t.delete_(p - i, 1);
        }
        break;
      case 5: case 6:
        if (len > 0) {
          uint32_t s = below(len), e = s + 1 + below(len - s);
          const char* key = kKeys[below(5)];
          ZuvoValue v = std::string(key) == "link" ? ZuvoValue("https://x")
                        : below(3) == 0           ? ZuvoValue("v")
                                                  : ZuvoValue(true);
          note("text mark " + std::string(key) + " " + std::to_string(s) + ".." + std::to_string(e));
          (void)t.mark(s, e, key, v);
        }
        break;
      default:
        if (len > 0) {
          uint32_t s = below(len), e = s + 1 + below(len - s);
          const char* key = kKeys[below(5)];
          note("text unmark " + std::string(key) + " " + std::to_string(s) + ".." + std::to_string(e));
          (void)t.unmark(s, e, key);
        }
    }
  }

  std::mt19937_64& rng_;
};

struct Message {
  Blob bytes;
  std::string what;
};

class Scenario {
 public:
  explicit Scenario(uint64_t seed) : rng_(seed), ed_(rng_) {}
  uint32_t below(uint32_t n) { return ed_.below(n); }

  void go() {
    size_t n = 3 + below(3);
    for (size_t i = 0; i < n; ++i) {
      docs_.push_back(testing::make_doc(fresh_peer()));
      sent_.emplace_back();
    }
    trace("replicas " + std::to_string(n));

    for (int step = 0, steps = 30 + below(20) + extra_steps(); step < steps; ++step) {
      switch (below(30)) {
        case 0: reopen(below(n)); break;
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:
          edit(below(n));
          break;
        case 12: case 13: case 14: case 15: case 16: case 17: case 18: case 19:
          send(below(n));
          break;
        default: deliver(); break;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Whatever is still in flight, then full exchanges until every replica has everything.
    while (!pool_.empty() && !::testing::Test::HasFatalFailure()) deliver();
    // One pass over every ordered pair, in random order, hands every replica's own edits to every
    // other replica.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (i != j) pairs.emplace_back(i, j);
    std::shuffle(pairs.begin(), pairs.end(), rng_);
    for (auto [i, j] : pairs) {
      Message m = below(4) == 0 ? Message{snapshot_of(docs_[i]), "final snapshot"}
                                : Message{updates_of(docs_[i], docs_[j].oplog_vv()), "final updates"};
      import_into(j, m, i);
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_TRUE(converged_versions());
    check_converged();
  }

 private:
  void trace(const std::string& s) {
    if (tracing()) std::cerr << s << "\n";
  }

  // Peers in no particular order relative to the replicas, some of them large; never reused.
  PeerID fresh_peer() {
    for (;;) {
      PeerID p = below(2) ? 1 + below(50) : (rng_() >> (1 + below(8))) + 100;
      if (std::find(used_peers_.begin(), used_peers_.end(), p) == used_peers_.end()) {
        used_peers_.push_back(p);
        return p;
      }
    }
  }

  // The replica's process restarts: it reopens its saved snapshot (or a fork of the open
  // document) under a new peer, and changes it held back for missing dependencies are gone.
  void reopen(size_t i) {
    ZuvoDoc next;
    if (below(2)) {
      auto loaded = from_snapshot(snapshot_of(docs_[i]));
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      next = *loaded;
      next.start_auto_commit();
    } else {
      next = fork(docs_[i]);
    }
    PeerID p = fresh_peer();
    ASSERT_TRUE(next.set_peer_id(p).has_value());
    ASSERT_EQ(rich_doc(next), rich_doc(docs_[i]));
    ASSERT_EQ(next.oplog_vv(), docs_[i].oplog_vv());
    trace("replica " + std::to_string(i) + " reopens as peer " + std::to_string(p));
    docs_[i] = next;
  }

  void edit(size_t i) {
    trace("replica " + std::to_string(i) + " edits");
    for (uint32_t k = 1 + below(4); k > 0; --k) ed_.edit(docs_[i]);
    if (below(3) > 0) docs_[i].commit();
  }

  // A delta since the replica's previous delta (which a receiver may not have seen yet), an
  // update stream for another replica's version, all updates, or a snapshot.
  void send(size_t i) {
    Message m;
    switch (below(6)) {
      case 0: case 1:
        m = {updates_of(docs_[i], sent_[i]), "delta since " + sent_[i].to_string()};
        sent_[i] = docs_[i].oplog_vv();
        break;
      case 2: case 3: {
        size_t j = below(docs_.size());
        m = {updates_of(docs_[i], docs_[j].oplog_vv()), "updates for replica " + std::to_string(j)};
        break;
      }
      case 4: m = {updates_of(docs_[i]), "all updates"}; break;
      default: m = {snapshot_of(docs_[i]), "snapshot"};
    }
    m.what = "from replica " + std::to_string(i) + " (" + docs_[i].oplog_vv().to_string() + "): " + m.what;
    trace("send " + m.what);
    pool_.push_back(std::move(m));
  }

  // A random message in flight to a random replica; it may stay in flight to arrive again.
  void deliver() {
    if (pool_.empty()) return;
    size_t k = below(pool_.size());
    size_t to = below(docs_.size());
    import_into(to, pool_[k], SIZE_MAX);
    if (below(3) > 0) pool_.erase(pool_.begin() + k);
  }

  void import_into(size_t to, const Message& m, size_t from) {
    ZuvoDoc& d = docs_[to];
    VersionVector before = d.oplog_vv();
    trace("replica " + std::to_string(to) + " " + before.to_string() + " imports " + m.what +
          (from == SIZE_MAX ? "" : " of replica " + std::to_string(from)));
    auto st = import_doc(d, m.bytes);
    ASSERT_TRUE(st.has_value()) << "replica " << to << " importing " << m.what << ": " << st.error();
    // The status accounts for exactly what the version vector gained.
    VersionVector expect = before;
    for (const auto& [peer, range] : st->success) {
      EXPECT_EQ(range.first, before.get(peer)) << "peer " << peer << " " << m.what;
      expect.set_end(peer, range.second);
    }
    ASSERT_EQ(d.oplog_vv(), expect) << "replica " << to << " importing " << m.what;
    if (st->pending) {
      for (const auto& [peer, range] : *st->pending) {
        EXPECT_GT(range.second, d.oplog_vv().get(peer)) << "pending peer " << peer << " " << m.what;
      }
    }
    if (below(12) == 0) check_against_history(to, "after importing " + m.what, true);
  }

  // The incrementally merged state equals the one its snapshot loads and (with `replay`) the
  // state computed from the replica's whole history at once.
  void check_against_history(size_t i, const std::string& when, bool replay) {
    SCOPED_TRACE("replica " + std::to_string(i) + " " + when);
    const ZuvoDoc& d = docs_[i];
    ZuvoValue mine = rich_doc(d);
    if (replay) {
      ZuvoDoc replayed;
      auto st = import_doc(replayed, updates_of(d));
      ASSERT_TRUE(st.has_value()) << st.error();
      ASSERT_EQ(replayed.oplog_vv(), d.oplog_vv());
      ASSERT_EQ(rich_doc(replayed), mine) << "replayed:\n"
                                          << rich_doc(replayed).debug_string() << "\nincremental:\n"
                                          << mine.debug_string();
    }
    Blob snap = snapshot_of(d);
    auto loaded = from_snapshot(snap);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_EQ(loaded->oplog_vv(), d.oplog_vv());
    ASSERT_EQ(loaded->oplog_frontiers(), d.oplog_frontiers());
    ASSERT_EQ(rich_doc(*loaded), mine);
    ASSERT_EQ(snapshot_of(*loaded), snap);
  }

  // Every list and text reachable from the roots holds what the reference rendition of the
  // merge computes.
  void check_against_model(const ZuvoDoc& d) {
    std::vector<ValueOrContainer> todo{ValueOrContainer(d.get_map("m")),
                                       ValueOrContainer(d.get_list("l")),
                                       ValueOrContainer(d.get_text("t"))};
    while (!todo.empty()) {
      ValueOrContainer v = todo.back();
      todo.pop_back();
      if (auto m = v.as_map()) {
        m->for_each([&](std::string_view, const ValueOrContainer& c) { todo.push_back(c); });
      } else if (auto l = v.as_list()) {
        SCOPED_TRACE("list " + l->id().value().to_string());
        testing::SequenceModel model(d, l->index());
        ASSERT_EQ(model.error(), "");
        ASSERT_EQ(l->get_value(), model.list_value());
        for (uint32_t i = 0, n = l->len(); i < n; ++i) todo.push_back(*l->get(i));
      } else if (auto t = v.as_text()) {
        SCOPED_TRACE("text " + t->id().value().to_string());
        testing::SequenceModel model(d, t->index());
        ASSERT_EQ(model.error(), "");
        ASSERT_EQ(t->to_string(), model.text());
        ASSERT_EQ(t->to_delta(), model.delta());
      }
    }
  }

  bool converged_versions() const {
    for (const ZuvoDoc& d : docs_)
      if (!(d.oplog_vv() == docs_[0].oplog_vv())) return false;
    return true;
  }

  // The entries of a snapshot's state section: every container's state with the ids of its
  // elements and the winners of its keys, byte for byte. (The history section may differ in
  // form: how changes and ops were merged, the order of a change's dependencies; and either
  // table's block layout depends on what earlier saves of that replica carried over.)
  static std::vector<std::pair<Bytes, Bytes>> state_section(const Blob& snapshot) {
    std::vector<std::pair<Bytes, Bytes>> out;
    auto body = encoding::parse_snapshot_body(ByteView(snapshot).subspan(22));
    EXPECT_TRUE(body.has_value() && body->state.has_value());
    if (!body || !body->state) return out;
    kv::MemKvStore table;
    EXPECT_TRUE(table.import_all(kv::ByteView(*body->state)));
    auto it = table.scan(kv::Bound::unbounded(), kv::Bound::unbounded());
    for (;;) {
      auto e = it.next();
      EXPECT_TRUE(e.has_value());
      if (!e || !*e) break;
      out.emplace_back((*e)->key, (*e)->value);
    }
    return out;
  }

  void check_converged() {
    ZuvoValue first = rich_doc(docs_[0]);
    const auto first_state = state_section(snapshot_of(docs_[0]));
    for (size_t i = 0; i < docs_.size(); ++i) {
      SCOPED_TRACE("replica " + std::to_string(i));
      ASSERT_EQ(docs_[i].oplog_frontiers(), docs_[0].oplog_frontiers());
      ZuvoValue v = rich_doc(docs_[i]);
      ASSERT_EQ(v, first) << v.debug_string() << "\nvs replica 0:\n" << first.debug_string();
      ASSERT_EQ(docs_[i].get_deep_value(), docs_[0].get_deep_value());
      ASSERT_EQ(state_section(snapshot_of(docs_[i])), first_state);
      // Equal histories replay alike: one replay stands for all.
      check_against_history(i, "at the end", i == 0);
      if (i == 0) check_against_model(docs_[0]);
    }
  }

  std::mt19937_64 rng_;
  Editor ed_;
  std::vector<ZuvoDoc> docs_;
  std::vector<VersionVector> sent_;
  std::vector<Message> pool_;
  std::vector<PeerID> used_peers_;
};

TEST(Convergence, RandomConcurrentEditsConverge) {
  uint64_t first = 1, last = 16;
  if (const char* env = std::getenv("ZUVO_CONVERGENCE_SEEDS")) last = std::strtoull(env, nullptr, 10);
  if (const char* env = std::getenv("ZUVO_CONVERGENCE_SEED"))
    first = last = std::strtoull(env, nullptr, 10);
  for (uint64_t seed = first; seed <= last; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun alone: ZUVO_CONVERGENCE_SEED=" +
                 std::to_string(seed) + ", steps: ZUVO_CONVERGENCE_TRACE=1)");
    if (tracing()) std::cerr << "== seed " << seed << "\n";
    Scenario(seed).go();
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zuvo
