// Random documents through snapshots and update streams: loaded documents must reproduce the
// same values, deltas, versions and re-exports; damaged snapshots must fail cleanly.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <random>

#include "test_util.h"

namespace zuvo {
namespace {

// Makes random edits to a document. Choices come from one seeded generator, so a seed named in a
// failure can be run again. Edit results are mostly ignored, since a refused edit leaves a
// document that is still worth testing.
class Editor {
 public:
  explicit Editor(uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1, and 0 for n = 0, which would otherwise be a division by zero.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  void edit(ZuvoDoc& doc) {
    // Four of the six outcomes edit the text, the container with the most kinds of edit.
    switch (below(6)) {
      case 0: edit_map(doc.get_map("m"), 0); break;
      case 1: edit_list(doc.get_list("l")); break;
      default: edit_text(doc.get_text("t")); break;
    }
  }

 private:
  void edit_map(ZuvoMap m, int depth) {
    std::string key = "k" + std::to_string(below(5));
    switch (below(5)) {
      case 0: (void)m.insert(key, static_cast<int64_t>(below(1000)) - 500); break;
      case 1: (void)m.delete_(key); break;
      case 2: (void)m.insert(key, ZuvoValue(ZuvoMapValue{{"x", ZuvoValue(0.25)}, {"y", ZuvoValue("é")}})); break;
      case 3:
        // Children are created from depths 0 and 1 only, so maps nest at most two levels below the
        // root map.
        if (depth < 2) {
          auto child = m.get_or_create_container("child", ZuvoMap());
          if (child) edit_map(*child, depth + 1);
        }
        break;
      default: {
        auto t = m.get_or_create_container("text", ZuvoText());
        if (t) edit_text(*t);
      }
    }
  }
  void edit_list(ZuvoList l) {
    uint32_t len = l.len();
    switch (below(4)) {
      case 0: (void)l.insert(below(len + 1), ZuvoValue(ZuvoListValue{ZuvoValue(true), ZuvoValue()})); break;
      case 1:
        // The count is 1 to 3, or up to len for shorter lists. It is not limited by the position:
        // with len 5, position 4 and count 3 reach past the end.
        if (len) (void)l.delete_(below(len), 1 + below(std::min<uint32_t>(len, 3)) % (len - 0));
        break;
      case 2: {
        auto c = l.insert_container(below(len + 1), ZuvoMap());
        if (c) (void)c->insert("in", "list");
        break;
      }
      default: (void)l.push(ZuvoValue::binary({1, 2, 3}));
    }
  }
  void edit_text(ZuvoText t) {
    uint32_t len = t.len_unicode();
    switch (below(5)) {
      case 0:
      case 1: {
        // The words mix characters of one to four UTF-8 bytes, so that confusing byte offsets with
        // character offsets would show.
        static const char* words[] = {"a", "hello ", "ü", "日本", "🙂x"};
        uint32_t at = below(len + 1);
        // Typing: several inserts that continue each other.
        for (int i = 0, n = 1 + below(4); i < n; ++i) {
          std::string w = words[below(5)];
          if (!t.insert(at, w)) break;
          // Moves to the end of the new word by the growth in characters, not bytes: "日本" is six
          // bytes but moves the position by two.
          at += t.len_unicode() - len;
          len = t.len_unicode();
        }
        break;
      }
      case 2:
        if (len) {
          // Backspace run: a deletion made backwards.
          uint32_t at = below(len);
          // Each deletion is one place before the last. The test at >= i keeps the unsigned
          // subtraction from wrapping: from position 1 with n = 3 it deletes at 1 and 0, then
          // stops.
          for (uint32_t i = 0, n = 1 + below(3); i < n && at >= i; ++i) (void)t.delete_(at - i, 1);
        }
        break;
      case 3:
        if (len) {
          // The count drawn next is 1 to len - at, so the deletion stays inside the text: with len
          // 5 and at 3 it is 1 or 2.
          uint32_t at = below(len);
          (void)t.delete_(at, 1 + below(len - at));
        }
        break;
      default:
        if (len > 1) {
          // Keeps a below b and both inside the text: a is at most len - 2 and b at most len - 1.
          // With len 2 the only range is 0 to 1.
          uint32_t a = below(len - 1);
          uint32_t b = a + 1 + below(len - a - 1);
          const char* keys[] = {"bold", "italic", "link"};
          const char* key = keys[below(3)];
          if (std::string(key) == "link")
            (void)t.mark(a, b, key, "https://x");
          else if (below(4) == 0)
            (void)t.unmark(a, b, key);
          else
            (void)t.mark(a, b, key, true);
        }
    }
  }
  // Shared by all choices, so adding or removing one draw changes every edit after it for a given
  // seed.
  std::mt19937_64 rng_;
};

// Compares content, formatting and history separately, since equal values alone would not show a
// lost mark or a missing change.
void expect_same_doc(const ZuvoDoc& a, const ZuvoDoc& b, const std::string& what) {
  EXPECT_EQ(a.get_deep_value(), b.get_deep_value()) << what;
  EXPECT_EQ(a.get_text("t").to_delta(), b.get_text("t").to_delta()) << what;
  EXPECT_EQ(a.oplog_vv(), b.oplog_vv()) << what;
  EXPECT_EQ(a.oplog_frontiers(), b.oplog_frontiers()) << what;
}

TEST(RoundTrip, RandomDocumentsThroughSnapshotsAndUpdateStreams) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    Editor ed(seed);
    std::vector<ZuvoDoc> docs;
    // Peer IDs must differ between the replicas: seed 1 gives 1001, 2001 and 3001.
    for (PeerID p = 1; p <= 3; ++p) docs.push_back(testing::doc_with_peer(p * 1000 + seed));
    std::vector<VersionVector> last_sent(3);
    for (int round = 0; round < 30; ++round) {
      size_t i = ed.below(3);
      for (int k = 0, n = 1 + ed.below(4); k < n; ++k) ed.edit(docs[i]);
      docs[i].commit();
      if (ed.below(3) == 0) {
        // Exchange: an update stream from what the peer may already have, or a snapshot.
        size_t j = ed.below(3);
        // One time in four a snapshot is sent, even though the receiver usually has content
        // already. The receiver can also be the sender, and importing its own data must succeed
        // too.
        auto blob = ed.below(4) == 0 ? testing::snapshot_of(docs[i])
                                     : testing::updates_of(docs[i], docs[j].oplog_vv());
        auto st = import_doc(docs[j], blob);
        ASSERT_TRUE(st) << st.error();
      }
    }
    for (size_t i = 0; i < 3; ++i)
      for (size_t j = 0; j < 3; ++j)
        if (i != j) {
          // Full streams go between every ordered pair, so each replica ends up with the changes
          // of the other two whatever the random exchanges delivered.
          ASSERT_TRUE(import_doc(docs[j], testing::updates_of(docs[i])));
        }
    expect_same_doc(docs[0], docs[1], "converged");
    expect_same_doc(docs[0], docs[2], "converged");

    for (const ZuvoDoc& d : docs) {
      std::string tag = "seed " + std::to_string(seed);
      auto snap = testing::snapshot_of(d);
      auto loaded = from_snapshot(snap);
      ASSERT_TRUE(loaded) << loaded.error() << " " << tag;
      expect_same_doc(d, *loaded, tag + " snapshot");
      // Loading must lose nothing that affects encoding, so saving again has to give identical
      // bytes.
      EXPECT_EQ(testing::snapshot_of(*loaded), snap) << tag;

      ZuvoDoc fresh;
      ASSERT_TRUE(import_doc(fresh, testing::updates_of(d)));
      expect_same_doc(d, fresh, tag + " updates");
      EXPECT_EQ(testing::updates_of(fresh), testing::updates_of(d)) << tag;
    }
  }
}

// Flip every byte of a small snapshot. With the checksum left alone each load fails or yields the
// original content. With the checksum recomputed the bodies' own decoders meet the damage: a
// load may then succeed with other content (a changed character is still a valid document), but
// what loads must be a consistent document that survives its own round trip.
TEST(RoundTrip, DamagedSnapshotsFailCleanly) {
  ZuvoDoc doc = testing::doc_with_peer(42);
  Editor ed(99);
  for (int i = 0; i < 12; ++i) {
    ed.edit(doc);
    doc.commit();
  }
  auto snap = testing::snapshot_of(doc);
  auto reseal = [](std::vector<uint8_t>& b) {
    uint32_t sum = XXH32(b.data() + 20, b.size() - 20, 0x4F56555A);
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(sum >> (8 * i));
  };
  size_t failures = 0;
  for (size_t i = 0; i < snap.size(); ++i) {
    auto bad = snap;
    // XOR with a nonzero value changes the byte whatever it was.
    bad[i] ^= 0x5A;
    auto loaded = from_snapshot(bad);
    // Bytes 4 to 15 are not covered by the checksum, so a load can succeed here, but only with the
    // original content.
    if (loaded) {
      EXPECT_EQ(loaded->get_deep_value(), doc.get_deep_value()) << "byte " << i;
    }
    // Resealing is for damage in the body. In the header it would rewrite bytes 16 to 19 and
    // simply undo a flip there.
    if (i < 22) continue;
    reseal(bad);
    auto resealed = from_snapshot(bad);
    if (!resealed) {
      ++failures;
      continue;
    }
    auto again = from_snapshot(testing::snapshot_of(*resealed));
    ASSERT_TRUE(again) << "byte " << i << ": " << again.error();
    EXPECT_EQ(again->get_deep_value(), resealed->get_deep_value()) << "byte " << i;
  }
  // Only resealed loads are counted. Requiring more than half shows that the decoders notice
  // damage themselves: a 300-byte snapshot has 278 such loads, and at least 151 must fail.
  EXPECT_GT(failures, snap.size() / 2);
}

}  // namespace
}  // namespace zuvo
