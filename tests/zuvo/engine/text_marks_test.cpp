// Marks are applied as lazy tags in the text tree: these tests drive long texts with many
// overlapping marks, edits inside marked ranges and merges, and compare every read (delta,
// insertion places, no-op decisions) with plain renditions that keep one entry per atom.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sequence_model.h"
#include "zuvo/state/container_states.h"
#include "zuvo/state/text_state.h"
#include "test_util.h"
#include "zuvo/doc.h"

namespace zuvo {
namespace {

using state::DeltaItem;
using state::StyleRec;
using state::TextState;
using testing::make_doc;
using testing::snapshot_of;
using testing::sync;
using testing::updates_of;
using Attrs = std::map<std::string, ZuvoValue>;

// A list tree carries no tag: its nodes are a flag and a parent pointer, as without tags.
static_assert(sizeof(state::ListState::Tree::Node) == 2 * sizeof(void*));

// The text state as a flat vector of atoms, each text atom's styles found by scanning for the
// anchors around it.
class FlatText {
 public:
  struct Atom {
    std::string ch;  // one scalar; empty for an anchor
    int style = -1;
    bool is_end = false;
    bool anchor() const { return style >= 0; }
  };

  void insert(uint32_t pos, const std::vector<std::string>& chars) {
    std::vector<Atom> add;
    for (const auto& c : chars) add.push_back({c});
    atoms_.insert(atoms_.begin() + pos, add.begin(), add.end());
  }
  // False (and no change) when the range holds an anchor, as the state refuses.
  bool erase(uint32_t pos, uint32_t len) {
    for (uint32_t i = pos; i < pos + len; ++i)
      if (atoms_[i].anchor()) return false;
    atoms_.erase(atoms_.begin() + pos, atoms_.begin() + pos + len);
    return true;
  }
  void style(uint32_t start, uint32_t end, StyleRec s) {
    int idx = static_cast<int>(styles_.size());
    styles_.push_back(std::move(s));
    atoms_.insert(atoms_.begin() + start, Atom{"", idx, false});
    atoms_.insert(atoms_.begin() + end + 1, Atom{"", idx, true});
  }

  uint32_t len_entity() const { return static_cast<uint32_t>(atoms_.size()); }
  uint32_t len_unicode() const {
    uint32_t n = 0;
    for (const Atom& a : atoms_) n += !a.anchor();
    return n;
  }

  // Styles enclosing each atom (for an anchor: those in effect right after it).
  std::vector<std::vector<int>> enclosing() const {
    std::vector<std::vector<int>> out(atoms_.size());
    std::vector<int> open;
    for (size_t i = 0; i < atoms_.size(); ++i) {
      const Atom& a = atoms_[i];
      if (a.anchor()) {
        if (a.is_end)
          open.erase(std::find(open.begin(), open.end(), a.style));
        else
          open.push_back(a.style);
      }
      out[i] = open;
    }
    return out;
  }

  const StyleRec* winner(const std::vector<int>& set, const std::string& key) const {
    const StyleRec* best = nullptr;
    for (int i : set) {
      const StyleRec& s = styles_[i];
      if (s.key.view() != key) continue;
      if (!best || best->id.idlp() < s.id.idlp()) best = &s;
    }
    return best;
  }

  std::vector<DeltaItem> delta() const {
    std::vector<DeltaItem> out;
    auto sets = enclosing();
    for (size_t i = 0; i < atoms_.size(); ++i) {
      if (atoms_[i].anchor()) continue;
      Attrs attrs;
      std::map<std::string, bool> keys;
      for (int s : sets[i]) keys[std::string(styles_[s].key.view())] = true;
      for (const auto& [k, _] : keys) {
        const StyleRec* w = winner(sets[i], k);
        if (!w->value.is_null()) attrs.emplace(k, w->value);
      }
      if (!out.empty() && out.back().attributes == attrs)
        out.back().insert += atoms_[i].ch;
      else
        out.push_back({atoms_[i].ch, attrs});
    }
    return out;
  }

  // Where text typed at Unicode position `pos` goes, by the anchor scan of the expansion rules.
  uint32_t insert_place(uint32_t pos) const {
    uint32_t e = 0;
    for (uint32_t seen = 0; seen < pos; ++e) seen += !atoms_[e].anchor();
    for (; e < atoms_.size() && atoms_[e].anchor(); ++e) {
      const StyleRec& s = styles_[atoms_[e].style];
      if (atoms_[e].is_end ? s.expand_after() : (s.is_removal() || !s.expand_before())) break;
    }
    return e;
  }

  // A mark changes nothing when the range is one uniform run (no anchor inside) whose value for
  // the key is already the one given, or when an unmark meets no style of the key on any text.
  // `sets` is enclosing().
  bool mark_is_noop(uint32_t start, uint32_t end, const std::string& key, const ZuvoValue& value,
                    const std::vector<std::vector<int>>& sets) const {
    if (start >= end || end > atoms_.size()) return false;
    bool anchors = false, any_key = false;
    for (uint32_t i = start; i < end; ++i) {
      if (atoms_[i].anchor())
        anchors = true;
      else if (winner(sets[i], key))
        any_key = true;
    }
    if (!anchors) {
      const StyleRec* w = winner(sets[start], key);
      if (value.is_null() ? (!w || w->value.is_null()) : (w && w->value == value)) return true;
    }
    return value.is_null() && !any_key;
  }

  const std::vector<Atom>& atoms() const { return atoms_; }

 private:
  std::vector<Atom> atoms_;
  std::vector<StyleRec> styles_;
};

const char* const kKeys[] = {"bold", "italic", "link", "comment"};
const uint8_t kInfos[] = {0x80, 0x82, 0x84, 0x86};

ZuvoValue random_value(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return ZuvoValue();
    case 1: return ZuvoValue(false);
    case 2: return ZuvoValue("a");
    case 3: return ZuvoValue("b");
    default: return ZuvoValue(true);
  }
}

void expect_same(const TextState& ts, const FlatText& flat, std::mt19937& rng) {
  ASSERT_EQ(ts.len_entity(), flat.len_entity());
  ASSERT_EQ(ts.len_unicode(), flat.len_unicode());
  auto got = ts.to_delta(), want = flat.delta();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].insert, want[i].insert) << "item " << i;
    ASSERT_EQ(got[i].attributes, want[i].attributes) << "item " << i;
  }
  for (int k = 0; k < 8; ++k) {
    uint32_t pos = static_cast<uint32_t>(rng() % (flat.len_unicode() + 1));
    ASSERT_EQ(ts.insert_place(pos), flat.insert_place(pos)) << "unicode position " << pos;
  }
  auto sets = flat.enclosing();
  for (int k = 0; k < 8 && flat.len_entity() > 0; ++k) {
    uint32_t a = static_cast<uint32_t>(rng() % flat.len_entity());
    uint32_t room = std::min<uint32_t>(40, flat.len_entity() - a);
    uint32_t b = a + 1 + static_cast<uint32_t>(rng() % room);
    std::string key = kKeys[rng() % 4];
    ZuvoValue v = random_value(rng);
    ASSERT_EQ(ts.mark_is_noop(a, b, InternalString(key), v), flat.mark_is_noop(a, b, key, v, sets))
        << key << " over " << a << ".." << b << " value " << v.debug_string();
  }
}

// Random insertions, deletions and styles at entity positions, applied to the state and to the
// flat rendition; every few steps all reads are compared. Text runs get ids that sometimes
// continue the previous insertion (so runs grow in place) and styles get Lamports out of order
// (so older styles land over newer ones).
TEST(TextMarks, RandomEditsAndMarksMatchFlatRendition) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TextState ts;
    FlatText flat;
    Counter next = 0;
    IdFull last_run(9, -100, 0);
    uint32_t last_end = UINT32_MAX;
    const char* const alphabet[] = {"a", "b", "\xC3\xA9", "\xF0\x9F\x98\x80", " "};
    for (int step = 0; step < 1500; ++step) {
      uint32_t n = flat.len_entity();
      uint32_t op = rng() % 10;
      if (op < 4 || n < 20) {
        uint32_t pos = static_cast<uint32_t>(rng() % (n + 1));
        std::vector<std::string> chars;
        std::string text;
        for (uint32_t k = 1 + rng() % 6; k > 0; --k) chars.push_back(alphabet[rng() % 5]);
        for (const auto& c : chars) text += c;
        IdFull id(1, next, static_cast<Lamport>(next));
        if (pos == last_end && rng() % 2) id = last_run;  // continues the run before it
        ASSERT_TRUE(ts.insert_text(pos, text, id).has_value());
        flat.insert(pos, chars);
        Counter len = static_cast<Counter>(chars.size());
        last_run = id.inc(len);
        last_end = pos + static_cast<uint32_t>(len);
        next = std::max(next, last_run.counter) + 1;
      } else if (op < 6) {
        uint32_t pos = static_cast<uint32_t>(rng() % n);
        uint32_t len = 1 + static_cast<uint32_t>(rng() % std::min<uint32_t>(8, n - pos));
        bool ok = flat.erase(pos, len);
        auto r = ts.delete_range(pos, len);
        ASSERT_EQ(r.has_value(), ok) << "delete " << pos << "+" << len;
        last_end = UINT32_MAX;
      } else {
        uint32_t a = static_cast<uint32_t>(rng() % (n + 1));
        // Mostly short styles, one in four over any length.
        uint32_t room = rng() % 4 == 0 ? n - a : std::min<uint32_t>(30, n - a);
        uint32_t b = a + static_cast<uint32_t>(rng() % (room + 1));
        IdFull sid(1 + rng() % 3, next, static_cast<Lamport>(rng() % 4000));
        StyleRec s{sid, kKeys[rng() % 4], random_value(rng), kInfos[rng() % 4]};
        ASSERT_TRUE(ts.style_start(a, b, s).has_value());
        ASSERT_TRUE(ts.style_end(s.id.inc(1).id()).has_value());
        flat.style(a, b, s);
        next += 2;
        last_end = UINT32_MAX;
      }
      if (step % 25 == 0) {
        ASSERT_NO_FATAL_FAILURE(expect_same(ts, flat, rng)) << "step " << step;
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(ts, flat, rng));
    // Errors leave the state as it was.
    uint32_t len = flat.len_entity();
    EXPECT_FALSE(ts.insert_text(len + 1, "x", IdFull(1, next, 0)).has_value());
    EXPECT_FALSE(ts.delete_range(len, 1).has_value());
    EXPECT_FALSE(ts.style_start(2, len + 1, StyleRec{IdFull(1, next, 0), "bold", true, 0x84})
                     .has_value());
    EXPECT_FALSE(ts.style_end(ID(1, next + 1)).has_value());
    ASSERT_NO_FATAL_FAILURE(expect_same(ts, flat, rng));
  }
}

// Marks over a long text typed in many places (so the marks cover many tree elements), checked
// against a per-character map; the document rebuilt from its snapshot and from its updates shows
// the same runs.
TEST(TextMarks, ManyOverlappingMarksMatchPerCharacterMap) {
  std::mt19937 rng(7);
  ZuvoDoc doc = make_doc(1);
  ZuvoText t = doc.get_text("t");
  std::string plain;
  for (int i = 0; i < 1200; ++i) {
    uint32_t pos = static_cast<uint32_t>(rng() % (plain.size() + 1));
    std::string word(1 + rng() % 12, static_cast<char>('a' + rng() % 26));
    t.insert(pos, word).value();
    plain.insert(pos, word);
  }
  doc.commit();
  ASSERT_EQ(t.to_string(), plain);
  std::vector<Attrs> chars(plain.size());
  auto reference = [&]() {
    std::vector<ZuvoText::Delta> out;
    for (size_t i = 0; i < plain.size(); ++i) {
      std::optional<Attrs> a;
      if (!chars[i].empty()) a = chars[i];
      if (!out.empty() && out.back().attributes == a)
        out.back().insert += plain[i];
      else
        out.push_back({std::string(1, plain[i]), a});
    }
    return out;
  };
  const char* const keys[] = {"bold", "italic", "underline", "link", "comment:1"};
  for (int m = 1; m <= 1500; ++m) {
    uint32_t a = static_cast<uint32_t>(rng() % plain.size());
    uint32_t span = m % 10 == 0 ? static_cast<uint32_t>(plain.size()) : 200;
    uint32_t b = a + 1 + static_cast<uint32_t>(rng() % std::min<size_t>(span, plain.size() - a));
    std::string key = keys[rng() % 5];
    ZuvoValue v = random_value(rng);
    t.mark(a, b, key, v).value();
    for (uint32_t i = a; i < b; ++i) {
      if (v.is_null())
        chars[i].erase(key);
      else
        chars[i][key] = v;
    }
    if (m % 250 == 0) {
      ASSERT_EQ(t.to_delta(), reference()) << "after mark " << m;
    }
  }
  doc.commit();
  auto want = reference();
  auto loaded = from_snapshot(snapshot_of(doc));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->get_text("t").to_delta(), want);
  ZuvoDoc replayed;
  ASSERT_TRUE(import_doc(replayed, updates_of(doc)).has_value());
  EXPECT_EQ(replayed.get_text("t").to_delta(), want);
  EXPECT_EQ(snapshot_of(*loaded), snapshot_of(doc));
}

// Concurrent marks, insertions and deletions inside marked ranges on three replicas, merged
// pairwise in random order: every replica, its snapshot and the reference rendition of the
// merge agree.
TEST(TextMarks, ConcurrentMarksThroughMerges) {
  std::mt19937 rng(11);
  std::vector<ZuvoDoc> docs;
  for (PeerID p = 1; p <= 3; ++p) docs.push_back(make_doc(p));
  docs[0].get_text("t").insert(0, "the quick brown fox jumps over the lazy dog").value();
  docs[0].commit();
  for (size_t i = 1; i < 3; ++i) sync(docs[0], docs[i]);
  const char* const keys[] = {"bold", "link", "highlight", "comment:7"};
  for (int round = 0; round < 30; ++round) {
    for (ZuvoDoc& d : docs) {
      ZuvoText t = d.get_text("t");
      for (int k = 0; k < 3; ++k) {
        uint32_t len = t.len_unicode();
        uint32_t op = rng() % 4;
        if (op == 0) {
          uint32_t pos = static_cast<uint32_t>(rng() % (len + 1));
          t.insert(pos, std::string(1 + rng() % 3, 'x')).value();
        } else if (op == 1 && len > 10) {
          uint32_t pos = static_cast<uint32_t>(rng() % (len - 3));
          t.delete_(pos, 1 + rng() % 3).value();
        } else if (len > 1) {
          uint32_t a = static_cast<uint32_t>(rng() % (len - 1));
          uint32_t b = a + 1 + static_cast<uint32_t>(rng() % (len - a));
          t.mark(a, b, keys[rng() % 4], random_value(rng)).value();
        }
      }
      d.commit();
    }
    size_t from = rng() % 3, to = (from + 1 + rng() % 2) % 3;
    sync(docs[from], docs[to]);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < 3; ++i) sync(docs[i], docs[(i + 1) % 3]);
  auto want = docs[0].get_text("t").to_delta();
  testing::SequenceModel model(docs[0], docs[0].get_text("t").index());
  ASSERT_EQ(model.error(), "");
  EXPECT_EQ(want, model.delta());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("replica " + std::to_string(i));
    EXPECT_EQ(docs[i].get_text("t").to_delta(), want);
    auto loaded = from_snapshot(snapshot_of(docs[i]));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->get_text("t").to_delta(), want);
  }
}

}  // namespace
}  // namespace zuvo
