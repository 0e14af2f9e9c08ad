// Change store: block grouping, merging, splitting, lookups and the stored table.
#include "zuvo/encoding/change_store.h"

#include <gtest/gtest.h>

#include <optional>

namespace zuvo {
namespace {

using encoding::ChangeStore;
using oplog::Change;
using oplog::MapSet;
using oplog::Op;

// Builds a change whose ops take one counter each, from ctr to ctr + n_ops - 1. The keys cycle
// through k0 to k6, and the ops refer to container 0, so a store has to register a map first.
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

// Copies the changes out in the order the store visits them, so a test can look at them after the
// visit.
std::vector<Change> all_changes(ChangeStore& s) {
  std::vector<Change> out;
  EXPECT_TRUE(s.visit_all_changes([&](const Change& c) { out.push_back(c); }));
  return out;
}

class ChangeStoreTest : public ::testing::Test {
 protected:
  // The first registration gets index 0, the container map_change writes to.
  void SetUp() override { store.containers().reg(ContainerID::root("m", ContainerType::Map)); }
  ChangeStore store;
};

TEST_F(ChangeStoreTest, LargeLocalChangeIsSplitAtTheBlockLimit) {
  // The flags after the change allow splitting and mark it as local; the last argument is the
  // merge interval.
  store.insert_change(map_change(1, 0, 0, 2000, 0, {}), true, true, 1000);
  auto cs = all_changes(store);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(store.block_count(), 2u);
  // A change counts 4 and each of these ops 3. With 1363 ops that is 4093, while one more would
  // reach the limit of 4096, so the first part ends there.
  EXPECT_EQ(cs[0].ops.size(), 1363u);
  EXPECT_EQ(store.estimate_of(cs[0]), 4093u);
  EXPECT_EQ(cs[1].ops.size(), 637u);
  // The second part continues the counter and the lamport by the 1363 ops before it and depends on
  // the last of them, so the two parts still form one chain.
  EXPECT_EQ(cs[1].id, ID(1, 1363));
  EXPECT_EQ(cs[1].lamport, 1363u);
  EXPECT_EQ(cs[1].deps, std::vector<ID>{ID(1, 1362)});
}

TEST_F(ChangeStoreTest, MergeRulesForLocalAndImportedChanges) {
  // Local: 10 s apart within a 1000 s interval merge into one change.
  store.insert_change(map_change(1, 0, 0, 1, 100, {}), true, true, 1000);
  // Follows the previous op directly in counter and lamport and depends on it, so the timestamps
  // decide whether the two merge.
  store.insert_change(map_change(1, 1, 1, 1, 110, {ID(1, 0)}), true, true, 1000);
  EXPECT_EQ(all_changes(store).size(), 1u);

  // Imported: interval 0, so they stay two changes of one block unless timestamps are equal.
  ChangeStore imported;
  imported.containers().reg(ContainerID::root("m", ContainerType::Map));
  imported.insert_change(map_change(2, 0, 0, 1, 100, {}), true, false, 1000);
  imported.insert_change(map_change(2, 1, 1, 1, 110, {ID(2, 0)}), true, false, 1000);
  // Has the same timestamp as the change before it and merges with that one. The first, at 100,
  // stays apart, which leaves two changes.
  imported.insert_change(map_change(2, 2, 2, 1, 110, {ID(2, 1)}), true, false, 1000);
  EXPECT_EQ(all_changes(imported).size(), 2u);
  EXPECT_EQ(imported.block_count(), 1u);
}

TEST_F(ChangeStoreTest, FullBlockStartsANewBlock) {
  // Splitting is switched off, so the change stays whole although it reaches the limit. The next
  // one then finds the block full.
  store.insert_change(map_change(1, 0, 0, 1364, 0, {}), false, false, 0);  // 4 + 3 * 1364 = 4096
  store.insert_change(map_change(1, 1364, 1364, 1, 5, {ID(1, 1363)}), true, false, 0);
  EXPECT_EQ(store.block_count(), 2u);
  auto c = store.get_change(ID(1, 1364));
  // The first test is for an error, the second for a change having been found.
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->id, ID(1, 1364));
}

TEST_F(ChangeStoreTest, LookupsAfterAStoredRoundTrip) {
  store.insert_change(map_change(1, 0, 0, 3, 0, {}), true, false, 0);
  // The lamport jumps from 2 to 10, which leaves a gap for the lookups below. The dependency on
  // peer 2 is not in this store, and it must survive storing unchanged.
  store.insert_change(map_change(1, 3, 10, 2, 9, {ID(1, 2), ID(2, 9)}), true, false, 0);
  VersionVector vv;
  // Version ends are exclusive, so five ops give 5, while the frontier names the last op itself,
  // counter 4.
  vv.set_end(1, 5);
  auto bytes = store.encode_all(vv, Frontiers{ID(1, 4)});
  ASSERT_TRUE(bytes) << bytes.error();

  ChangeStore loaded;
  ASSERT_TRUE(loaded.import_all(ByteView(*bytes)));
  EXPECT_EQ(loaded.stored_vv(), vv);
  EXPECT_EQ(loaded.stored_frontiers(), Frontiers{ID(1, 4)});
  // An id inside a change leads to that change's start: 2 lies in 0 to 2, and 4 in 3 to 4. Counter
  // 5 is one past the end, and the peers of the last two cases have no changes.
  struct Case {
    ID id;
    std::optional<ID> change;
  } cases[] = {{ID(1, 0), ID(1, 0)},     {ID(1, 2), ID(1, 0)},
               {ID(1, 4), ID(1, 3)},     {ID(1, 5), std::nullopt},
               {ID(3, 0), std::nullopt}, {ID(0x7676000000000000ULL, 0), std::nullopt}};
  for (const Case& c : cases) {
    auto r = loaded.get_change(c.id);
    // An id that is not there is an empty answer, not an error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_value(), c.change.has_value()) << c.id;
    if (*r && c.change) {
      EXPECT_EQ((*r)->id, *c.change);
    }
  }
  // Lamport 9 falls into the gap between the changes, so the answer is the last change that starts
  // at or before it, the one at 0.
  auto by_lp = loaded.get_change_by_lamport_lte(1, 9);
  ASSERT_TRUE(by_lp && *by_lp);
  EXPECT_EQ((*by_lp)->id, ID(1, 0));
  // 11 is the second op of the change starting at 10, so that change is returned.
  by_lp = loaded.get_change_by_lamport_lte(1, 11);
  ASSERT_TRUE(by_lp && *by_lp);
  EXPECT_EQ((*by_lp)->id, ID(1, 3));
  EXPECT_EQ((*by_lp)->deps, (std::vector<ID>{ID(1, 2), ID(2, 9)}));
  // Peer 2 appears as a dependency only and has no change of its own to find.
  EXPECT_FALSE(*loaded.get_change_by_lamport_lte(2, 100));
}

TEST_F(ChangeStoreTest, FrontierOutsideEveryBlockIsCorruption) {
  store.insert_change(map_change(1, 0, 0, 1, 0, {}), true, false, 0);
  VersionVector vv;
  vv.set_end(1, 1);
  // Counter 7 is named though the store ends after counter 0. Encoding takes the frontier as
  // given; loading is where it is checked.
  auto bytes = store.encode_all(vv, Frontiers{ID(1, 7)});
  ChangeStore loaded;
  auto r = loaded.import_all(ByteView(*bytes));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ZuvoError::DecodeDataCorruptionError());
}

// Loads `table` as bytes alone, with a second thread sharing the block checks when `shared`;
// records which blocks the visitor saw (with the containers they name) and the container table.
struct LoadRecord {
  // The result is kept next to what was visited, so a refused load can be compared just as closely
  // as a successful one.
  Result<void, ZuvoError> result;
  std::vector<std::pair<ID, std::vector<uint32_t>>> visited;
  std::vector<ContainerID> containers;
};

LoadRecord load_outlined(const Bytes& table, bool shared) {
  LoadRecord rec;
  ChangeStore loaded;
  ChangeStore::BlockVisitor visit =
      [&](const encoding::StoreBlock& b,
          const encoding::BlockOutline& o) -> Result<void, ZuvoError> {
    // Blocks are appended as the visitor meets them, so comparing two records also compares the
    // order of the visits.
    rec.visited.emplace_back(ID(b.peer, b.ctr_start), o.op_containers);
    return {};
  };
  SharedJob crew;
  std::optional<SecondThread> helper;
  // The second thread does nothing but join the crew. The loading thread works through import_all
  // with or without it.
  if (shared) helper.emplace([&] { crew.join(); });
  rec.result = loaded.import_all(kv::Segment{nullptr, ByteView(table)}, ChangeStore::Keep::kBytes,
                                 &visit, shared ? &crew : nullptr);
  // The crew is closed before the thread is joined, since the thread's whole work is its call to
  // crew.join().
  crew.close();
  if (helper) helper->join();
  // Read after a failed load too, so that both ways of loading must leave the same container table
  // behind.
  rec.containers = loaded.containers().ids();
  return rec;
}

TEST(ChangeStoreSharedLoad, TwoThreadsCheckBlocksAsOneDoes) {
  // Three peers, each with changes over six root maps; enough ops for dozens of blocks.
  ChangeStore store;
  for (const char* name : {"m0", "m1", "m2", "m3", "m4", "m5"})
    store.containers().reg(ContainerID::root(name, ContainerType::Map));
  VersionVector vv;
  Lamport lamport = 0;
  for (PeerID peer = 1; peer <= 3; ++peer) {
    Counter ctr = 0;
    // 160 changes of 120 ops are 19200 ops per peer. At 3 each they count 57600, enough to fill 14
    // blocks of 4096 for each of the three peers.
    for (int c = 0; c < 160; ++c) {
      Change ch = map_change(peer, ctr, lamport, 120, 0, {});
      // Moves to the next map every seven ops, starting at a different map for each peer: for peer
      // 1, counters 0 to 6 go to map 1 and 35 to 41 to map 0. Blocks therefore name many container
      // switches for the visitor to record.
      for (Op& op : ch.ops) op.container = static_cast<uint32_t>((op.counter / 7 + peer) % 6);
      if (ctr > 0) ch.deps = {ID(peer, ctr - 1)};
      ctr += 120;
      // The lamport runs on across the peers, while the counter starts at 0 for each.
      lamport += 120;
      store.insert_change(std::move(ch), true, true, 0);
    }
    vv.set_end(peer, ctr);
  }
  auto table = store.encode_all(vv, Frontiers{ID(3, 160 * 120 - 1)});
  ASSERT_TRUE(table) << table.error();
  ASSERT_GT(store.block_count(), 30u);

  // The same table with two blocks damaged, and a table that is not one.
  kv::MemKvStore kv;
  ASSERT_TRUE(kv.import_all(ByteView(*table)));
  std::vector<Bytes> block_keys;
  auto it = kv.scan(kv::Bound::unbounded(), kv::Bound::unbounded());
  // Keys as long as an id belong to blocks. Other entries of the table are left out, so the cuts
  // below hit blocks only.
  for (auto e = it.next(); e && *e; e = it.next())
    if ((*e)->key.size() == ID::kByteSize) block_keys.push_back((*e)->key);
  ASSERT_GT(block_keys.size(), 30u);
  // One block in the middle and the last but one. With two damaged blocks, a second thread may
  // come to the later one first, and the load must still answer as one thread would.
  for (size_t k : {block_keys.size() / 2, block_keys.size() - 2}) {
    auto value = kv.get(ByteView(block_keys[k]));
    ASSERT_TRUE(value && *value);
    Bytes cut(**value);
    // Half of a stored block is kept, so the table itself stays readable and the damage shows up
    // when the block is checked.
    cut.resize(cut.size() / 2);
    ASSERT_TRUE(kv.set(ByteView(block_keys[k]), ByteView(cut)));
  }
  auto damaged = kv.export_all();
  ASSERT_TRUE(damaged);
  const Bytes not_a_table{1, 2, 3};

  for (const Bytes* bytes : std::vector<const Bytes*>{&*table, &*damaged, &not_a_table}) {
    // The load on one thread is the reference; the shared one must match it in outcome, error,
    // visits and containers.
    const LoadRecord one = load_outlined(*bytes, false);
    const LoadRecord two = load_outlined(*bytes, true);
    EXPECT_EQ(two.result.has_value(), one.result.has_value());
    if (!one.result) {
      EXPECT_EQ(two.result.error(), one.result.error());
    }
    EXPECT_EQ(two.visited, one.visited);
    EXPECT_EQ(two.containers, one.containers);
  }
  EXPECT_TRUE(load_outlined(*table, true).result);
  const LoadRecord cut = load_outlined(*damaged, true);
  ASSERT_FALSE(cut.result);
  // Every block before the first damaged one was taken, none after it.
  EXPECT_EQ(cut.visited.size(), block_keys.size() / 2);
}

// Peer 1: one change of 2,000 ops split over two blocks (0 and 1363), then a change at 2000 in
// the second block; peer 2: one change.
class SpanTest : public ChangeStoreTest {
 protected:
  void SetUp() override {
    ChangeStoreTest::SetUp();
    store.insert_change(map_change(1, 0, 0, 2000, 0, {}), true, true, 1000);
    // Comes as an import with another timestamp, so it stays a change of its own although it
    // continues the counters. The second block counts 4 + 3 * 637 = 1915 and has room for it.
    store.insert_change(map_change(1, 2000, 2000, 1, 5, {ID(1, 1999)}), true, false, 0);
    store.insert_change(map_change(2, 0, 0, 1, 0, {}), true, false, 0);
  }
  // Reduces changes to their first ids, which is enough to tell which ones were returned.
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
  // Spans leave out their end. 1362 to 1364 touches the last op of one change and the first of the
  // next, so both come back, whole and not trimmed to the span.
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
  // The same cases run on the store as built and on one loaded from bytes, which must answer
  // alike.
  for (ChangeStore* s : {&store, &loaded}) {
    for (const Case& c : cases) {
      auto r = s->iter_changes(c.span);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(starts(*r), c.starts) << c.span;
    }
  }
}

TEST_F(SpanTest, RollbackImportDropsCreatedBlocksAndRestoresExtendedOnes) {
  // The version is the one before the import, which tells the rollback where each peer ended.
  ChangeStore::ImportRecord record{VersionVector{{1, 2001}, {2, 1}}, {}};
  std::vector<Change> incoming = {map_change(1, 2001, 2001, 2, 7, {ID(1, 2000)}),  // extends
                                  map_change(2, 1, 1, 1400, 7, {ID(2, 0)}),        // new blocks
                                  map_change(3, 0, 0, 1, 7, {})};
  for (Change& c : incoming) {
    // Has to come before the insert: once the change is in, the block it extends no longer looks
    // as it did.
    store.record_extension(record, c);
    // Passes a copy, because the same changes are inserted again after the rollback.
    store.insert_change(c, true, false, 0);
  }
  const size_t grown = store.block_count();
  // Peer 2's 1400 ops count 4 + 3 * 1400 = 4204, too much for one block, and peer 3 needs a block
  // too. That makes at least five with the three from before.
  ASSERT_GT(grown, 4u);
  store.rollback_import(std::move(record));
  EXPECT_EQ(store.block_count(), 3u);
  auto peer1 = store.iter_changes(IdSpan(1, 0, 5000));
  ASSERT_TRUE(peer1);
  EXPECT_EQ(starts(*peer1), (std::vector<ID>{ID(1, 0), ID(1, 1363), ID(1, 2000)}));
  // The last change of peer 1 ends where it did before, so nothing of the added ops 2001 and 2002
  // remains in its block.
  EXPECT_EQ(peer1->back().ctr_end(), 2001);
  EXPECT_EQ(starts(*store.iter_changes(IdSpan(2, 0, 5000))), std::vector<ID>{ID(2, 0)});
  EXPECT_FALSE(*store.get_change(ID(3, 0)));
  // The same import applies again.
  for (Change& c : incoming) store.insert_change(c, true, false, 0);
  EXPECT_EQ(store.block_count(), grown);
}

}  // namespace
}  // namespace zuvo
