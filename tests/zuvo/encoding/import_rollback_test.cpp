// A failed import leaves history, pending changes, registry and state exactly as they were.
#include <gtest/gtest.h>

#include "zuvo/encoding/change_block.h"
#include "zuvo/encoding/envelope.h"
#include "test_util.h"

namespace zuvo {
namespace {

using oplog::Change;
using oplog::ListInsert;
using oplog::MapSet;
using oplog::Op;
using Ranges = std::map<PeerID, std::pair<Counter, Counter>>;

// Peer 3 creates a child map under root map "m2", writes into it, then inserts past the end of
// the empty root list "l": decodable bytes whose last op does not fit the state.
Bytes misfit_block(std::vector<ID> deps, Lamport lamport) {
  // Ops name their container by its position in this list, so the order must match the second
  // number of each Op below. Entry 1 carries the id (3, 0) because the op at counter 0 creates it.
  std::vector<ContainerID> containers = {ContainerID::root("m2", ContainerType::Map),
                                         ContainerID::normal(3, 0, ContainerType::Map),
                                         ContainerID::root("l", ContainerType::List)};
  Change c;
  c.id = ID(3, 0);
  c.lamport = lamport;
  c.deps = std::move(deps);
  c.ops.push_back(Op{0, 0, MapSet{"c", ZuvoValue(containers[1])}});
  c.ops.push_back(Op{1, 1, MapSet{"x", ZuvoValue(1)}});
  // Index 5 in an empty list fails only when the op is applied; by then the two ops before it have
  // already registered and filled the child map.
  c.ops.push_back(Op{2, 2, ListInsert{{ZuvoValue(1)}, 5}});
  std::vector<Change> one{c};
  return encoding::encode_block(one, containers);
}

// The block goes in behind its varint length, after any blocks already in `body`, and the envelope
// is built anew around them. An empty `body` gives an update of this one block.
std::vector<uint8_t> updates_with(ByteView body, const Bytes& block) {
  return encoding::encode_with(EncodeMode::FastUpdates, [&](Bytes& out) {
    write_bytes(out, body);
    write_varint(out, block.size());
    write_bytes(out, block);
  });
}

// The result points into `blob`, which must outlive it.
ByteView body_of(const std::vector<uint8_t>& blob) {
  return ByteView(blob).subspan(encoding::kHeaderSize);
}

TEST(ImportRollback, PendingChangesOfEarlierImportsSurviveAFailedImport) {
  ZuvoDoc a = testing::doc_with_peer(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.get_map("m").insert("k" + std::to_string(i), i));
  a.commit();
  VersionVector first = a.oplog_vv();
  auto first_snapshot = testing::snapshot_of(a);
  auto first_updates = testing::updates_of(a);
  ASSERT_TRUE(a.get_text("t").insert(0, "later"));
  a.commit();
  // Holds only what came after `first`, so a document without peer 1's earlier ops has to keep it
  // pending.
  auto second = testing::updates_of(a, first);

  // The failures strike at different stages: applying an op, decoding a block, and reading a
  // damaged envelope.
  struct Case {
    const char* what;
    std::vector<uint8_t> failing;
    std::vector<uint8_t> supplies;  // the missing part
  } cases[] = {
      {"a change that does not fit", updates_with({}, misfit_block({}, 0)), first_updates},
      {"a garbage block", updates_with({}, Bytes(9, 0xFF)), first_updates},
      {"a damaged snapshot, then the snapshot",
       [&] {
         // Works on a copy, since the intact snapshot is imported afterwards as this case's
         // supply.
         auto s = first_snapshot;
         s[s.size() - 20] ^= 0x11;
         return s;
       }(),
       first_snapshot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZuvoDoc d = testing::doc_with_peer(2);
    auto held = import_doc(d, second);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(held->success.empty());
    EXPECT_EQ(held->pending, (Ranges{{1, {first.get(1), a.oplog_vv().get(1)}}}));

    ZuvoValue before = d.get_deep_value();

    ASSERT_FALSE(import_doc(d, c.failing));
    EXPECT_EQ(d.oplog_vv().size(), 0u);
    // The misfit change's first op creates this map, so finding it here would mean the registry
    // was not rolled back.
    EXPECT_FALSE(d.has_container(ContainerID::normal(3, 0, ContainerType::Map)));
    EXPECT_EQ(d.get_deep_value(), before);

    auto released = import_doc(d, c.supplies);
    ASSERT_TRUE(released) << released.error();
    // `supplies` ends at `first`, yet the range runs from 0 to the source's full version: the rest
    // can only come from the changes held since before the failure.
    EXPECT_EQ(released->success, (Ranges{{1, {0, a.oplog_vv().get(1)}}}));
    EXPECT_FALSE(released->pending);
    EXPECT_EQ(d.get_deep_value(), a.get_deep_value());
    EXPECT_EQ(d.oplog_vv(), a.oplog_vv());
  }
}

TEST(ImportRollback, BlocksTheFailedImportExtendedOrCreatedAreUndone) {
  ZuvoDoc a = testing::doc_with_peer(1);
  ASSERT_TRUE(a.get_text("t").insert(0, "abc"));
  a.commit();
  VersionVector first = a.oplog_vv();
  ZuvoDoc d = testing::doc_with_peer(2);
  ASSERT_TRUE(import_doc(d, testing::snapshot_of(a)));
  ASSERT_TRUE(d.get_map("own").insert("x", 1));
  d.commit();
  ASSERT_TRUE(a.get_text("t").insert(3, "def"));
  a.commit();
  auto second = testing::updates_of(a, first);

  auto snapshot_before = testing::snapshot_of(d);
  auto infos_before = d.changes();
  // Peer 1's new change continues its block; peer 3's change after it fails.
  Lamport next = 0;
  // Lamport plus length is one past a change's last op: a change at 3 with length 3 gives 6. Peer
  // 3's change must come after the op it depends on.
  for (const auto& info : a.changes()) next = std::max(next, info.lamport + info.len);
  // Versions store exclusive ends, so the last op is at the end minus one. Its block comes first
  // in the same update, so the dependency is met and the failure falls on the list insert.
  auto failing =
      updates_with(body_of(second), misfit_block({ID(1, a.oplog_vv().get(1) - 1)}, next));
  auto r = import_doc(d, failing);
  ASSERT_FALSE(r);
  // This kind shows that the import got as far as the bad list index and was not turned away while
  // decoding.
  EXPECT_EQ(r.error().kind(), ZuvoError::Kind::OutOfBound);
  EXPECT_EQ(d.changes().size(), infos_before.size());
  EXPECT_EQ(testing::snapshot_of(d), snapshot_before);
  EXPECT_EQ(d.get_text("t").to_string(), "abc");

  // If the failed import had left peer 1's new ops in the version, they would count as known here
  // and the text would stay "abc".
  ASSERT_TRUE(import_doc(d, second));
  EXPECT_EQ(d.get_text("t").to_string(), "abcdef");
  // Peer 1's history is one change again, as at its source (the extended block was put back).
  auto spans = [](const ZuvoDoc& doc) {
    std::vector<std::pair<ID, uint32_t>> out;
    // Peer 2's own change exists only in `d` at this point, so only peer 1's spans can be
    // compared.
    for (const ChangeInfo& c : doc.changes())
      if (c.id.peer == 1) out.emplace_back(c.id, c.len);
    return out;
  };
  EXPECT_EQ(spans(d), spans(a));
  ASSERT_TRUE(import_doc(a, testing::updates_of(d)));
  EXPECT_EQ(a.get_deep_value(), d.get_deep_value());
  EXPECT_EQ(a.oplog_frontiers(), d.oplog_frontiers());
}

}  // namespace
}  // namespace zuvo
