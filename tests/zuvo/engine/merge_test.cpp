// Merging concurrent sequence histories: long branches, many sync points, overlapping deletions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace zuvo
