// Saving again reuses what the previous save encoded: every snapshot taken between edits must
// hold exactly what a snapshot encoded from nothing holds, on documents built in memory and on
// documents loaded from a snapshot, with containers gained and lost along the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zuvo/doc/doc_inner.h"
#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/encoding/snapshot_load.h"
#include "zuvo/encoding/state_entry.h"
#include "test_util.h"
#include "zuvo/encoding.h"
#include "zuvo/kv/mem_kv_store.h"

namespace zuvo {
namespace {

using testing::snapshot_of;

// A workspace-like tree: root map "pages" of page maps, each with a title text and a list of
// block maps holding a text; pages and blocks come and go, texts and fields change.
class TreeEditor {
 public:
  explicit TreeEditor(uint64_t seed) : rng_(seed) {}

  void edit(ZuvoDoc& doc) {
    ZuvoMap pages = doc.get_map("pages");
    std::vector<std::string> keys;
    pages.for_each([&](std::string_view k, const ValueOrContainer&) { keys.emplace_back(k); });
    const uint32_t what = below(10);
    if (keys.empty() || what == 0) {
      auto page = pages.insert_container("p" + std::to_string(next_++), ZuvoMap());
      ASSERT_TRUE(page);
      ASSERT_TRUE(page->insert_container("title", ZuvoText())->insert(0, "Page"));
      ASSERT_TRUE(page->insert_container("blocks", ZuvoList()));
      return;
    }
    const std::string key = keys[below(static_cast<uint32_t>(keys.size()))];
    if (what == 1) {
      ASSERT_TRUE(pages.delete_(key));
      return;
    }
    ZuvoMap page = *pages.get(key)->as_map();
    if (what == 2) {
      // A new title replaces the old text container, which leaves the table.
      ASSERT_TRUE(page.insert_container("title", ZuvoText())->insert(0, "Renamed"));
      return;
    }
    if (what == 3) {
      ASSERT_TRUE(page.insert("updated", static_cast<int64_t>(below(1000))));
      return;
    }
    ZuvoList blocks = *page.get("blocks")->as_list();
    const uint32_t len = blocks.len();
    if (len == 0 || what == 4) {
      auto block = blocks.insert_container(below(len + 1), ZuvoMap());
      ASSERT_TRUE(block);
      ASSERT_TRUE(block->insert("kind", "paragraph"));
      ASSERT_TRUE(block->insert_container("text", ZuvoText())->insert(0, "words"));
      return;
    }
    if (what == 5) {
      ASSERT_TRUE(blocks.delete_(below(len), 1));
      return;
    }
    ZuvoMap block = *blocks.get(below(len))->as_map();
    ZuvoText text = *block.get("text")->as_text();
    const uint32_t tlen = text.len_unicode();
    if (what == 6 && tlen > 0) {
      ASSERT_TRUE(text.delete_(below(tlen), 1));
    } else if (what == 7 && tlen > 1) {
      ASSERT_TRUE(text.mark(0, 1 + below(tlen - 1), "bold", true));
    } else {
      ASSERT_TRUE(text.insert(below(tlen + 1), "x"));
    }
  }

 private:
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
  std::mt19937_64 rng_;
  int next_ = 0;
};

// The state table as (key, entry bytes), in key order: the encoder writes an entry the same way
// whatever its cache holds, so both saves must agree byte for byte per entry (the table's block
// layout may differ).
std::vector<std::pair<Bytes, Bytes>> state_entries(const encoding::SnapshotSections& s) {
  std::vector<std::pair<Bytes, Bytes>> out;
  if (!s.state) return out;
  kv::MemKvStore table;
  EXPECT_TRUE(table.import_all(kv::ByteView(*s.state)));
  auto it = table.scan(kv::Bound::unbounded(), kv::Bound::unbounded());
  for (;;) {
    auto e = it.next();
    EXPECT_TRUE(e);
    if (!e || !*e) break;
    out.emplace_back((*e)->key, (*e)->value);
  }
  // Every entry decodes.
  auto decoded = encoding::decode_state_table(ByteView(*s.state));
  EXPECT_TRUE(decoded) << decoded.error().to_string();
  return out;
}

// What a save with nothing cached writes for the document as it is.
encoding::SnapshotSections encoded_from_nothing(const ZuvoDoc& doc) {
  {
    std::lock_guard<std::mutex> lock(doc.inner()->export_cache_mu);
    doc.inner()->export_cache.reset();
  }
  return encoding::encode_snapshot_inner(doc);
}

void expect_same_as_from_nothing(const ZuvoDoc& doc, const std::string& where) {
  encoding::SnapshotSections cached = encoding::encode_snapshot_inner(doc);
  encoding::SnapshotSections fresh = encoded_from_nothing(doc);
  EXPECT_EQ(state_entries(cached), state_entries(fresh)) << where;
  // Both histories load to the same document.
  ZuvoDoc a, b;
  ASSERT_TRUE(encoding::decode_snapshot_inner(a, cached)) << where;
  ASSERT_TRUE(encoding::decode_snapshot_inner(b, fresh)) << where;
  EXPECT_EQ(a.oplog_vv(), b.oplog_vv()) << where;
  EXPECT_EQ(a.changes().size(), b.changes().size()) << where;
  EXPECT_EQ(a.get_deep_value(), doc.get_deep_value()) << where;
}

TEST(SnapshotCache, RepeatedSavesMatchSavesFromNothing) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    TreeEditor editor(seed);
    ZuvoDoc doc = testing::doc_with_peer(seed);
    for (int round = 0; round < 12; ++round) {
      for (int i = 0; i < 8; ++i) editor.edit(doc);
      doc.commit();
      (void)encoding::encode_snapshot_inner(doc);  // fills or updates the cache
      for (int i = 0; i < 5; ++i) editor.edit(doc);
      doc.commit();
      expect_same_as_from_nothing(doc, "seed " + std::to_string(seed) + " round " +
                                           std::to_string(round));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(SnapshotCache, LoadedDocumentSavesOnlyWhatChanged) {
  for (uint64_t seed = 11; seed <= 14; ++seed) {
    TreeEditor editor(seed);
    ZuvoDoc origin = testing::doc_with_peer(seed);
    for (int i = 0; i < 120; ++i) editor.edit(origin);
    origin.commit();
    const std::vector<uint8_t> saved = snapshot_of(origin);

    // Odd seeds load from buffers the document may keep (its tables are read in place); the
    // caller's hold on them goes at once.
    auto load = [in_place = seed % 2 == 1](const std::vector<uint8_t>& bytes) {
      return in_place ? from_snapshot(std::make_shared<const std::vector<uint8_t>>(bytes))
                      : from_snapshot(bytes);
    };
    auto loaded = load(saved);
    ASSERT_TRUE(loaded);
    // Nothing changed: the same bytes, encoded from what the load kept.
    EXPECT_EQ(snapshot_of(*loaded), saved);
    (void)loaded->set_peer_id(seed + 100);
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < 6; ++i) editor.edit(*loaded);
      loaded->commit();
      const std::vector<uint8_t> again = snapshot_of(*loaded);
      auto reloaded = load(again);
      ASSERT_TRUE(reloaded);
      EXPECT_EQ(reloaded->get_deep_value(),
                loaded->get_deep_value());
      expect_same_as_from_nothing(*loaded, "seed " + std::to_string(seed) + " round " +
                                               std::to_string(round));
      if (::testing::Test::HasFailure()) return;
      // The next round starts from a reloaded document half of the time.
      if (round % 2 == 1) {
        loaded = std::move(reloaded);
        (void)loaded->set_peer_id(seed + 200 + round);
      }
    }
  }
}

// The piecewise export shares the cache's buffers: joined it must be the exported envelope, and
// pieces taken earlier must keep their bytes through later edits and saves.
TEST(SnapshotCache, SnapshotPiecesAreTheExportAndOutliveLaterSaves) {
  for (uint64_t seed = 41; seed <= 43; ++seed) {
    TreeEditor editor(seed);
    ZuvoDoc origin = testing::doc_with_peer(seed);
    for (int i = 0; i < 150; ++i) editor.edit(origin);
    origin.commit();
    // Fresh from a file, with tables imported whole, and built in memory.
    auto loaded = from_snapshot(snapshot_of(origin));
    ASSERT_TRUE(loaded);
    (void)loaded->set_peer_id(seed + 50);
    for (ZuvoDoc* doc : {&*loaded, &origin}) {
      std::vector<std::pair<SnapshotPieces, std::vector<uint8_t>>> taken;
      for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 4; ++i) editor.edit(*doc);
        auto pieces = export_snapshot_pieces(*doc);
        ASSERT_TRUE(pieces);
        size_t total = 0;
        for (auto piece : pieces->pieces) total += piece.size();
        EXPECT_EQ(total, pieces->size);
        std::vector<uint8_t> joined = pieces->join();
        EXPECT_EQ(joined, snapshot_of(*doc)) << "seed " << seed << " round " << round;
        auto reloaded = from_snapshot(joined);
        ASSERT_TRUE(reloaded);
        EXPECT_EQ(reloaded->get_deep_value(), doc->get_deep_value());
        taken.emplace_back(std::move(*pieces), std::move(joined));
      }
      for (const auto& [pieces, bytes] : taken) EXPECT_EQ(pieces.join(), bytes);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(SnapshotCache, ImportedChangesReachTheNextSave) {
  TreeEditor editor(31), other_editor(32);
  ZuvoDoc a = testing::doc_with_peer(1);
  for (int i = 0; i < 40; ++i) editor.edit(a);
  a.commit();
  auto b = from_snapshot(snapshot_of(a));
  ASSERT_TRUE(b);
  (void)b->set_peer_id(2);
  (void)snapshot_of(a);
  for (int i = 0; i < 30; ++i) {
    editor.edit(a);
    other_editor.edit(*b);
  }
  a.commit();
  b->commit();
  ASSERT_TRUE(import_doc(a, testing::updates_of(*b, a.oplog_vv())));
  expect_same_as_from_nothing(a, "after a merge");
}

}  // namespace
}  // namespace zuvo
