// Change store: block grouping, merging, splitting, lookups and the stored table.
#include "encoding/change_store.h"

#include <gtest/gtest.h>

namespace zuvo {
namespace {

using encoding::ChangeStore;
using internal::Change;
using internal::MapSet;
using internal::Op;

Change map_change(PeerID peer, Counter ctr, Lamport lp, int n_ops, int64_t ts,
                  std::vector<ID> deps) {
  Change c;
  c.id = ID(peer, ctr);
  c.lamport = lp;
  c.timestamp = ts;
  c.deps = std::move(deps);
  for (int i = 0; i < n_ops; ++i)
    c.ops.push_back(
        Op{ctr + i, 0, MapSet{InternalString("k" + std::to_string(i % 7)), ZuvoValue(i)}});
  return c;
}

std::vector<Change> all_changes(ChangeStore& s) {
  std::vector<Change> out;
  EXPECT_TRUE(s.visit_all_changes([&](const Change& c) { out.push_back(c); }));
  return out;
}

class ChangeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store.containers().reg(ContainerID::root("m", ContainerType::Map)); }
  ChangeStore store;
};

TEST_F(ChangeStoreTest, LargeLocalChangeIsSplitAtTheBlockLimit) {
  store.insert_change(map_change(1, 0, 0, 2000, 0, {}), true, true, 1000);
  auto cs = all_changes(store);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(store.block_count(), 2u);
  EXPECT_EQ(cs[0].ops.size(), 1363u);
  EXPECT_EQ(store.estimate_of(cs[0]), 4093u);
  EXPECT_EQ(cs[1].ops.size(), 637u);
  EXPECT_EQ(cs[1].id, ID(1, 1363));
  EXPECT_EQ(cs[1].lamport, 1363u);
  EXPECT_EQ(cs[1].deps, std::vector<ID>{ID(1, 1362)});
}

TEST_F(ChangeStoreTest, MergeRulesForLocalAndImportedChanges) {
  // Local: 10 s apart within a 1000 s interval merge into one change.
  store.insert_change(map_change(1, 0, 0, 1, 100, {}), true, true, 1000);
  store.insert_change(map_change(1, 1, 1, 1, 110, {ID(1, 0)}), true, true, 1000);
  EXPECT_EQ(all_changes(store).size(), 1u);

  // Imported: interval 0, so they stay two changes of one block unless timestamps are equal.
  ChangeStore imported;
  imported.containers().reg(ContainerID::root("m", ContainerType::Map));
  imported.insert_change(map_change(2, 0, 0, 1, 100, {}), true, false, 1000);
  imported.insert_change(map_change(2, 1, 1, 1, 110, {ID(2, 0)}), true, false, 1000);
  imported.insert_change(map_change(2, 2, 2, 1, 110, {ID(2, 1)}), true, false, 1000);
  EXPECT_EQ(all_changes(imported).size(), 2u);
  EXPECT_EQ(imported.block_count(), 1u);
}

TEST_F(ChangeStoreTest, FullBlockStartsANewBlock) {
  store.insert_change(map_change(1, 0, 0, 1364, 0, {}), false, false, 0);  // 4 + 3 * 1364 = 4096
  store.insert_change(map_change(1, 1364, 1364, 1, 5, {ID(1, 1363)}), true, false, 0);
  EXPECT_EQ(store.block_count(), 2u);
  auto c = store.get_change(ID(1, 1364));
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->id, ID(1, 1364));
}

TEST_F(ChangeStoreTest, LookupsAfterAStoredRoundTrip) {
  store.insert_change(map_change(1, 0, 0, 3, 0, {}), true, false, 0);
  store.insert_change(map_change(1, 3, 10, 2, 9, {ID(1, 2), ID(2, 9)}), true, false, 0);
  VersionVector vv;
  vv.set_end(1, 5);
  auto bytes = store.encode_all(vv, Frontiers{ID(1, 4)});
  ASSERT_TRUE(bytes) << bytes.error();

  ChangeStore loaded;
  ASSERT_TRUE(loaded.import_all(ByteView(*bytes)));
  EXPECT_EQ(loaded.stored_vv(), vv);
  EXPECT_EQ(loaded.stored_frontiers(), Frontiers{ID(1, 4)});
  struct Case {
    ID id;
    std::optional<ID> change;
  } cases[] = {{ID(1, 0), ID(1, 0)},     {ID(1, 2), ID(1, 0)},
               {ID(1, 4), ID(1, 3)},     {ID(1, 5), std::nullopt},
               {ID(3, 0), std::nullopt}, {ID(0x7676000000000000ULL, 0), std::nullopt}};
  for (const Case& c : cases) {
    auto r = loaded.get_change(c.id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), c.change.has_value()) << c.id;
    if (*r && c.change) {
      EXPECT_EQ((*r)->id, *c.change);
    }
  }
  auto by_lp = loaded.get_change_by_lamport_lte(1, 9);
  ASSERT_TRUE(by_lp && *by_lp);
  EXPECT_EQ((*by_lp)->id, ID(1, 0));
  by_lp = loaded.get_change_by_lamport_lte(1, 11);
  ASSERT_TRUE(by_lp && *by_lp);
  EXPECT_EQ((*by_lp)->id, ID(1, 3));
  EXPECT_EQ((*by_lp)->deps, (std::vector<ID>{ID(1, 2), ID(2, 9)}));
  EXPECT_FALSE(*loaded.get_change_by_lamport_lte(2, 100));
}

TEST_F(ChangeStoreTest, FrontierOutsideEveryBlockIsCorruption) {
  store.insert_change(map_change(1, 0, 0, 1, 0, {}), true, false, 0);
  VersionVector vv;
  vv.set_end(1, 1);
  auto bytes = store.encode_all(vv, Frontiers{ID(1, 7)});
  ChangeStore loaded;
  auto r = loaded.import_all(ByteView(*bytes));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ZuvoError::DecodeDataCorruptionError());
}

// Peer 1: one change of 2,000 ops split over two blocks (0 and 1363), then a change at 2000 in
// the second block; peer 2: one change.
class SpanTest : public ChangeStoreTest {
 protected:
  void SetUp() override {
    ChangeStoreTest::SetUp();
    store.insert_change(map_change(1, 0, 0, 2000, 0, {}), true, true, 1000);
    store.insert_change(map_change(1, 2000, 2000, 1, 5, {ID(1, 1999)}), true, false, 0);
    store.insert_change(map_change(2, 0, 0, 1, 0, {}), true, false, 0);
  }
  static std::vector<ID> starts(const std::vector<Change>& cs) {
    std::vector<ID> out;
    for (const Change& c : cs) out.push_back(c.id);
    return out;
  }
};

TEST_F(SpanTest, IterChangesYieldsWholeOverlappingChangesInCounterOrder) {
  ASSERT_EQ(store.block_count(), 3u);
  VersionVector vv{{1, 2001}, {2, 1}};
  auto bytes = store.encode_all(vv, Frontiers{ID(1, 2000), ID(2, 0)});
  ASSERT_TRUE(bytes) << bytes.error();
  ChangeStore loaded;
  ASSERT_TRUE(loaded.import_all(ByteView(*bytes)));
  struct Case {
    IdSpan span;
    std::vector<ID> starts;
  } cases[] = {
      {IdSpan(1, 5, 5), {}},
      {IdSpan(1, 0, 1), {ID(1, 0)}},
      {IdSpan(1, 1362, 1364), {ID(1, 0), ID(1, 1363)}},
      {IdSpan(1, 2000, 1998), {ID(1, 1363), ID(1, 2000)}},  // backward: 1999 and 2000
      {IdSpan(1, 2001, 3000), {}},
      {IdSpan(2, 0, 1), {ID(2, 0)}},
      {IdSpan(3, 0, 10), {}},
  };
  for (ChangeStore* s : {&store, &loaded}) {
    for (const Case& c : cases) {
      auto r = s->iter_changes(c.span);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(starts(*r), c.starts) << c.span;
    }
  }
}

TEST_F(SpanTest, RollbackImportDropsCreatedBlocksAndRestoresExtendedOnes) {
  ChangeStore::ImportRecord record{VersionVector{{1, 2001}, {2, 1}}, {}};
  std::vector<Change> incoming = {map_change(1, 2001, 2001, 2, 7, {ID(1, 2000)}),  // extends
                                  map_change(2, 1, 1, 1400, 7, {ID(2, 0)}),        // new blocks
                                  map_change(3, 0, 0, 1, 7, {})};
  for (Change& c : incoming) {
    store.record_extension(record, c);
    store.insert_change(c, true, false, 0);
  }
  const size_t grown = store.block_count();
  ASSERT_GT(grown, 4u);
  store.rollback_import(std::move(record));
  EXPECT_EQ(store.block_count(), 3u);
  auto peer1 = store.iter_changes(IdSpan(1, 0, 5000));
  ASSERT_TRUE(peer1);
  EXPECT_EQ(starts(*peer1), (std::vector<ID>{ID(1, 0), ID(1, 1363), ID(1, 2000)}));
  EXPECT_EQ(peer1->back().ctr_end(), 2001);
  EXPECT_EQ(starts(*store.iter_changes(IdSpan(2, 0, 5000))), std::vector<ID>{ID(2, 0)});
  EXPECT_FALSE(*store.get_change(ID(3, 0)));
  // The same import applies again.
  for (Change& c : incoming) store.insert_change(c, true, false, 0);
  EXPECT_EQ(store.block_count(), grown);
}

}  // namespace
}  // namespace zuvo
