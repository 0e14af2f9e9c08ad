// Merging concurrent sequence histories: long branches, many sync points, overlapping deletions,
// and merges that start at a common ancestor late in a long history.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zuvo/doc/seq_merge_stats.h"
#include "sequence_model.h"
#include "test_util.h"
#include "zuvo/doc.h"
#include "zuvo/encoding.h"

namespace zuvo {
namespace {

using testing::make_doc;
using testing::snapshot_of;
using testing::sync;
using testing::sync_both;
using testing::updates_of;

// Random typing: short words inserted anywhere, runs deleted, now and then a mark.
void edit_text(ZuvoText t, std::mt19937_64& rng, bool marks) {
  uint32_t len = t.len_unicode();
  uint32_t roll = static_cast<uint32_t>(rng() % 10);
  if (len > 0 && roll < 3) {
    uint32_t pos = static_cast<uint32_t>(rng() % len);
    uint32_t n = 1 + static_cast<uint32_t>(rng() % std::min<uint32_t>(len - pos, 5));
    ASSERT_TRUE(t.delete_(pos, n).has_value());
  } else if (marks && len > 1 && roll == 3) {
    uint32_t a = static_cast<uint32_t>(rng() % (len - 1));
    uint32_t b = a + 1 + static_cast<uint32_t>(rng() % (len - a - 1 + 1));
    if (b > len) b = len;
    const char* key = rng() % 2 ? "bold" : "link";
    if (rng() % 3 == 0) ASSERT_TRUE(t.unmark(a, b, key).has_value());
    else ASSERT_TRUE(t.mark(a, b, key, ZuvoValue(true)).has_value());
  } else {
    static const char* words[] = {"a", "bc", "déf", "ghij", "✓", " "};
    uint32_t pos = len == 0 ? 0 : static_cast<uint32_t>(rng() % (len + 1));
    ASSERT_TRUE(t.insert(pos, words[rng() % 6]).has_value());
  }
}

TEST(SequenceMerge, LongIndependentBranchesConcatenateByPeer) {
  // Two replicas type long texts from nothing, concurrently. Neither saw the other, so each
  // text stays in one piece and the lower peer's comes first, whichever side merges.
  std::mt19937_64 rng(7);
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  for (int i = 0; i < 3000; ++i) {
    edit_text(a.get_text("t"), rng, false);
    edit_text(b.get_text("t"), rng, false);
    if (i % 7 == 0) {
      a.commit();
      b.commit();
    }
  }
  std::string ta = a.get_text("t").to_string(), tb = b.get_text("t").to_string();
  ZuvoDoc a2 = make_doc(3);
  sync(a, a2);
  sync_both(a, b);
  EXPECT_EQ(a.get_text("t").to_string(), ta + tb);
  EXPECT_EQ(b.get_text("t").to_string(), ta + tb);
  // The other direction of the same merge, into a third replica that has only A's history.
  sync(b, a2);
  EXPECT_EQ(a2.get_text("t").to_string(), ta + tb);
}

TEST(SequenceMerge, OverlappingConcurrentDeletionsAndAnInsertBetweenThem) {
  ZuvoDoc a = make_doc(1), b = make_doc(2), c = make_doc(3);
  ASSERT_TRUE(a.get_text("t").insert(0, "hello world").has_value());
  a.commit();
  sync(a, b);
  sync(a, c);
  ASSERT_TRUE(a.get_text("t").delete_(6, 5).has_value());  // "world"
  ASSERT_TRUE(b.get_text("t").delete_(4, 3).has_value());  // "o w"
  ASSERT_TRUE(c.get_text("t").insert(8, "Z").has_value());  // "hello wo|rld"
  for (ZuvoDoc* d : {&a, &b, &c}) d->commit();
  sync_both(a, b);
  sync_both(b, c);
  sync_both(a, c);
  for (ZuvoDoc* d : {&a, &b, &c}) EXPECT_EQ(d->get_text("t").to_string(), "hellZ");
  // Deleting the survivor on one side and re-merging keeps every deletion.
  ASSERT_TRUE(b.get_text("t").delete_(4, 1).has_value());
  b.commit();
  sync_both(a, b);
  EXPECT_EQ(a.get_text("t").to_string(), "hell");
}

TEST(SequenceMerge, SameLeftOriginRightOriginsWithOtherParentsOrderByPeer) {
  // X and Y both follow "a", but their authors saw different atoms next ("b" and "R"), and
  // neither of those follows "a" itself: the tie between X and Y falls to the lower peer.
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE("merge order " + std::to_string(order));
    ZuvoDoc p1 = make_doc(1), p2 = make_doc(2), p3 = make_doc(3);
    ASSERT_TRUE(p3.get_text("t").insert(0, "b").has_value());
    p3.commit();
    sync(p3, p1);
    sync(p3, p2);
    ASSERT_TRUE(p1.get_text("t").insert(0, "a").has_value());
    ASSERT_TRUE(p3.get_text("t").insert(0, "R").has_value());
    p1.commit();
    p3.commit();
    sync(p1, p2);
    sync(p3, p2);
    ASSERT_EQ(p2.get_text("t").to_string(), "aRb");
    ASSERT_TRUE(p2.get_text("t").insert(1, "Y").has_value());
    ASSERT_TRUE(p1.get_text("t").insert(1, "X").has_value());
    p1.commit();
    p2.commit();
    if (order == 0) {
      sync(p1, p2);
      sync(p3, p2);
      sync(p2, p1);
      sync(p2, p3);
    } else {
      sync(p2, p3);
      sync(p1, p3);
      sync(p3, p1);
      sync(p3, p2);
    }
    for (ZuvoDoc* d : {&p1, &p2, &p3}) EXPECT_EQ(d->get_text("t").to_string(), "aXYRb");
  }
}

TEST(SequenceMerge, ManySyncPointsConvergeWithMarksAndLists) {
  // Replicas edit a text and a list between random pairwise syncs, so histories branch and join
  // many times; every path of merging must give the same sequence.
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<ZuvoDoc> docs;
    for (PeerID p = 1; p <= 3; ++p) docs.push_back(make_doc(p * 1000 + seed));
    for (int round = 0; round < 20; ++round) {
      for (ZuvoDoc& d : docs) {
        for (int k = 0; k < 4; ++k) {
          edit_text(d.get_text("t"), rng, true);
          ZuvoList l = d.get_list("l");
          if (l.len() > 0 && rng() % 3 == 0) {
            ASSERT_TRUE(l.delete_(static_cast<uint32_t>(rng() % l.len()), 1).has_value());
          } else {
            ASSERT_TRUE(l.insert(l.len() == 0 ? 0 : static_cast<uint32_t>(rng() % (l.len() + 1)),
                                 static_cast<int64_t>(rng() % 100))
                            .has_value());
          }
        }
        d.commit();
      }
      size_t i = rng() % 3, j = rng() % 3;
      if (i != j) sync(docs[i], docs[j]);
    }
    // A latecomer imports everything at once, in an order none of the replicas used.
    ZuvoDoc late = make_doc(99);
    for (size_t i = docs.size(); i-- > 0;) ASSERT_TRUE(import_doc(late, updates_of(docs[i])).has_value());
    for (size_t i = 0; i < docs.size(); ++i)
      for (size_t j = 0; j < docs.size(); ++j)
        if (i != j) sync(docs[i], docs[j]);
    for (size_t i = 0; i < docs.size(); ++i)
      for (size_t j = 0; j < docs.size(); ++j)
        if (i != j) sync(docs[i], docs[j]);
    auto loaded = from_snapshot(snapshot_of(docs[0]));
    ASSERT_TRUE(loaded.has_value());
    for (const ZuvoDoc* d : {&docs[1], &docs[2], &late, &*loaded}) {
      EXPECT_EQ(d->get_text("t").to_string(), docs[0].get_text("t").to_string());
      EXPECT_EQ(d->get_text("t").to_delta(), docs[0].get_text("t").to_delta());
      EXPECT_EQ(d->get_list("l").get_value(), docs[0].get_list("l").get_value());
    }
  }
}

// Every replica shows the same text (with styles) and list, and so do a replica that replays the
// whole history at once and, with `model`, the plain reference rendition.
void expect_same(std::vector<ZuvoDoc*> docs, bool model) {
  ZuvoDoc replayed = make_doc(999);
  ASSERT_TRUE(import_doc(replayed, updates_of(*docs[0])).has_value());
  docs.push_back(&replayed);
  const ZuvoDoc& first = *docs[0];
  for (const ZuvoDoc* d : docs) {
    EXPECT_EQ(d->get_text("t").to_string(), first.get_text("t").to_string());
    EXPECT_EQ(d->get_text("t").to_delta(), first.get_text("t").to_delta());
    EXPECT_EQ(d->get_list("l").get_value(), first.get_list("l").get_value());
  }
  if (!model) return;
  testing::SequenceModel text(first, first.get_text("t").index());
  ASSERT_EQ(text.error(), "");
  EXPECT_EQ(first.get_text("t").to_string(), text.text());
  EXPECT_EQ(first.get_text("t").to_delta(), text.delta());
  testing::SequenceModel list(first, first.get_list("l").index());
  ASSERT_EQ(list.error(), "");
  EXPECT_EQ(first.get_list("l").get_value(), list.list_value());
}

void edit_list(ZuvoList l, std::mt19937_64& rng) {
  if (l.len() > 0 && rng() % 3 == 0) {
    uint32_t pos = static_cast<uint32_t>(rng() % l.len());
    uint32_t n = 1 + static_cast<uint32_t>(rng() % std::min<uint32_t>(l.len() - pos, 3));
    ASSERT_TRUE(l.delete_(pos, n).has_value());
  } else {
    ASSERT_TRUE(l.insert(static_cast<uint32_t>(rng() % (l.len() + 1)),
                         static_cast<int64_t>(rng() % 100))
                    .has_value());
  }
}

TEST(AncestorMerge, LateAncestorReplaysOnlyTheChangesAfterIt) {
  // A long shared history (with its own concurrent stretch and deletions), then short branches
  // on two replicas: each merge replays the branches, not the history, and every way of merging
  // agrees with the whole replay and the reference.
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    ZuvoDoc a = make_doc(10 + seed), b = make_doc(20 - seed), c = make_doc(30);
    for (int i = 0; i < 600; ++i) {
      ZuvoDoc& d = i % 200 < 100 ? a : b;
      edit_text(d.get_text("t"), rng, true);
      edit_list(d.get_list("l"), rng);
      if (i % 5 == 0) d.commit();
      if (i % 50 == 0) sync_both(a, b);
    }
    a.commit();
    b.commit();
    sync_both(a, b);
    sync(a, c);
    for (int round = 0; round < 3; ++round) {
      for (ZuvoDoc* d : {&a, &b, &c}) {
        for (int k = 0; k < 6; ++k) {
          edit_text(d->get_text("t"), rng, true);
          edit_list(d->get_list("l"), rng);
        }
        d->commit();
      }
      doc::sequence_merge_stats() = {};
      sync(a, b);
      sync(c, b);
      sync(b, a);
      sync(b, c);
      const auto& st = doc::sequence_merge_stats();
      EXPECT_GE(st.from_ancestor, 3u);
      EXPECT_EQ(st.full_replays, 0u);
      // Three branches of 6 edits a round, each commit at most a handful of changes.
      EXPECT_LE(st.changes_replayed, 60u);
      expect_same({&a, &b, &c}, round == 2);
    }
  }
}

TEST(AncestorMerge, EditsAroundContentFromBeforeTheAncestor) {
  // The shared text was typed long before the branches meet, and parts of it were deleted
  // before they split, so the branches place insertions next to atoms and tombstones that only
  // the old history knows, and delete atoms of it, sometimes the same ones.
  struct Case {
    const char* name;
    std::function<void(ZuvoText)> a, b;
    const char* expect;  // the merged text, where it is worth spelling out
  };
  auto ins = [](uint32_t pos, const char* s) {
    return [=](ZuvoText t) { ASSERT_TRUE(t.insert(pos, s).has_value()); };
  };
  auto del = [](uint32_t pos, uint32_t n) {
    return [=](ZuvoText t) { ASSERT_TRUE(t.delete_(pos, n).has_value()); };
  };
  auto mark = [](uint32_t s, uint32_t e, const char* key) {
    return [=](ZuvoText t) { ASSERT_TRUE(t.mark(s, e, key, ZuvoValue(true)).has_value()); };
  };
  auto both = [](std::function<void(ZuvoText)> x, std::function<void(ZuvoText)> y) {
    return [=](ZuvoText t) {
      x(t);
      y(t);
    };
  };
  // Shared: "hello brave new world" with "brave " deleted: "hello new world".
  const std::vector<Case> cases = {
      {"same place inside old text", ins(3, "X"), ins(3, "Y"), "helXYlo new world"},
      {"next to an old tombstone", ins(6, "X"), ins(6, "Y"), "hello XYnew world"},
      {"at the very end", ins(15, "X"), ins(15, "Y"), "hello new worldXY"},
      {"at the very start", ins(0, "X"), ins(0, "Y"), "XYhello new world"},
      {"overlapping deletions", del(2, 6), del(4, 6), "heworld"},
      {"the same deletion twice", del(6, 4), del(6, 4), "hello world"},
      {"deletion around an insertion", del(1, 8), ins(5, "Z"), "hZ world"},
      {"insertion into a deleted run", ins(8, "Q"), del(6, 4), "hello Qworld"},
      {"marks over old text and an insertion at their edge", mark(0, 5, "bold"),
       both(ins(5, "!"), mark(3, 9, "link")), nullptr},
      {"a mark and deletions of what it covers", both(mark(2, 12, "bold"), ins(7, "ab")),
       both(del(0, 4), mark(1, 3, "bold")), nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (int order = 0; order < 2; ++order) {
      ZuvoDoc a = make_doc(1), b = make_doc(2);
      ZuvoText t = a.get_text("t");
      ASSERT_TRUE(t.insert(0, "hello brave new world").has_value());
      a.commit();
      // A history long enough that replaying it whole would show: edits in a list and churn
      // at the end of the text, all shared before the branches.
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(a.get_list("l").insert(0, static_cast<int64_t>(i)).has_value());
        ASSERT_TRUE(t.insert(t.len_unicode(), "z").has_value());
        ASSERT_TRUE(t.delete_(t.len_unicode() - 1, 1).has_value());
        a.commit();
      }
      ASSERT_TRUE(t.delete_(6, 6).has_value());
      a.commit();
      sync(a, b);
      ASSERT_EQ(b.get_text("t").to_string(), "hello new world");
      k.a(a.get_text("t"));
      k.b(b.get_text("t"));
      a.commit();
      b.commit();
      doc::sequence_merge_stats() = {};
      if (order == 0) {
        sync_both(a, b);
      } else {
        sync(b, a);
        sync(a, b);
      }
      EXPECT_EQ(doc::sequence_merge_stats().full_replays, 0u);
      EXPECT_LE(doc::sequence_merge_stats().changes_replayed, 8u);
      if (k.expect) {
        EXPECT_EQ(a.get_text("t").to_string(), k.expect);
      }
      expect_same({&a, &b}, true);
    }
  }
}

}  // namespace
}  // namespace zuvo
