/*
 * Checks how local edits on a ZuvoDoc turn into history: an edit takes counters at once, and a
 * commit groups the pending ops into a change that may merge with the one before it. The document
 * tests fix each peer id through make_doc, so expected IDs can be written out as peer and counter
 * after the edits and commits. The slicing and lock tests need no document and work on bare ops
 * and mutexes.
 */
#include "zuvo/doc.h"

#include <gtest/gtest.h>

#include <functional>

#include "zuvo/doc/ranked_mutex.h"
#include "zuvo/oplog/op.h"
#include "test_util.h"

namespace zuvo {
namespace {

using oplog::ListDelete;
using testing::make_doc;
using testing::sync;

struct CommitGap {
  int64_t gap;
  std::optional<std::string> second_message;
  size_t changes;
};

// The limit is inclusive: a gap of 1000 still merges into one change and 1001 starts a second. A
// message on the second commit keeps the changes apart even at a gap of 10. The version vector
// reads 2 in each case, since merging regroups ops without renumbering them.
TEST(DocCommit, ConsecutiveCommitsMergeWithinTheInterval) {
  for (const CommitGap& c : {CommitGap{10, std::nullopt, 1}, CommitGap{1000, std::nullopt, 1},
                             CommitGap{1001, std::nullopt, 2}, CommitGap{10, "msg", 2}}) {
    ZuvoDoc doc = make_doc(1);
    auto map = doc.get_map("m");
    ASSERT_TRUE(map.insert("a", 1).has_value());
    doc.commit_with({std::nullopt, std::nullopt, 5000});
    ASSERT_TRUE(map.insert("b", 2).has_value());
    doc.commit_with({std::nullopt, c.second_message, 5000 + c.gap});
    EXPECT_EQ(doc.changes().size(), c.changes) << "gap " << c.gap;
    EXPECT_EQ(doc.oplog_vv().get(1), 2);
  }
}

TEST(DocCommit, RecordedTimestampsMergeAndNeverDecrease) {
  ZuvoDoc a = make_doc(1);
  a.set_record_timestamp(true);
  a.get_map("m").insert("x", 1).value();
  a.commit();
  a.get_map("m").insert("y", 2).value();
  a.commit();
  auto changes = a.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_GT(changes[0].timestamp, 1'600'000'000);

  // A change stamped in the future is a dependency: later changes never go below it.
  ZuvoDoc b = make_doc(2);
  b.get_map("m").insert("z", 3).value();
  b.commit_with({std::nullopt, std::nullopt, int64_t{4'000'000'000}});
  sync(b, a);
  a.get_map("m").insert("w", 4).value();
  a.commit();
  // Inserts x and y took counters 0 and 1 of peer 1, so w is ID(1, 2). Its change has two heads to
  // depend on, a's own last op and the imported one.
  auto last = a.change_at(ID(1, 2));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->timestamp, 4'000'000'000);
  EXPECT_EQ(last->deps, (std::vector<ID>{ID(1, 1), ID(2, 0)}));
}

TEST(DocCommit, TimestampsOffAreZeroAndImportStartsANewChange) {
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  a.get_map("m").insert("x", 1).value();
  a.commit();
  b.get_map("m").insert("y", 1).value();
  b.commit();
  sync(b, a);
  a.get_map("m").insert("z", 1).value();
  a.commit();
  auto infos = a.changes();
  ASSERT_EQ(infos.size(), 3u);
  for (const auto& c : infos) EXPECT_EQ(c.timestamp, 0);
  auto third = a.change_at(ID(1, 1));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, ID(1, 1));
  // x and y were made concurrently, both at Lamport 0, so the next op sees a maximum of 0 and gets
  // 1.
  EXPECT_EQ(third->lamport, 1u);
}

TEST(DocCommit, EmptyCommitAndUncommittedVersion) {
  ZuvoDoc doc = make_doc(3);
  doc.commit();
  EXPECT_TRUE(doc.oplog_vv().empty() || doc.oplog_vv().get(3) == 0);
  EXPECT_TRUE(doc.changes().empty());
  auto text = doc.get_text("t");
  ASSERT_TRUE(text.insert(0, "h\xC3\xA9llo").has_value());
  // Counted before the commit: five scalar values, five counters.
  EXPECT_EQ(doc.oplog_vv().get(3), 5);
  EXPECT_EQ(doc.oplog_frontiers(), Frontiers(ID(3, 4)));
  doc.commit();
  auto c = doc.change_at(ID(3, 0));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->atom_len(), 5u);
  EXPECT_EQ(c->lamport_end(), 5u);
  EXPECT_EQ(c->ops.size(), 1u);
}

// Readers keep what they derived from a document while its content version stands still: every
// change of content must move it, reads and commits must not, and no two documents share one.
TEST(DocContentVersion, MovesWithEveryChangeOfContentOnly) {
  ZuvoDoc a = make_doc(1);
  ZuvoDoc b = make_doc(2);
  EXPECT_NE(a.content_version(), b.content_version());
  ZuvoText text = a.get_text("t");
  ZuvoMap map = a.get_map("m");
  ZuvoList list = a.get_list("l");
  // Order matters: the deletions remove what earlier entries put in. The ASSERT macros return only
  // from their lambda, so a failed edit does not stop the loop below.
  const std::pair<const char*, std::function<void()>> edits[] = {
      {"text insert", [&] { ASSERT_TRUE(text.insert(0, "hello")); }},
      {"text mark", [&] { ASSERT_TRUE(text.mark(0, 2, "bold", true)); }},
      {"text delete", [&] { ASSERT_TRUE(text.delete_(0, 1)); }},
      {"map insert", [&] { ASSERT_TRUE(map.insert("k", 1)); }},
      {"map child", [&] { ASSERT_TRUE(map.insert_container("c", ZuvoList())); }},
      {"map delete", [&] { ASSERT_TRUE(map.delete_("k")); }},
      {"list push", [&] { ASSERT_TRUE(list.push(7)); }},
      {"list delete", [&] { ASSERT_TRUE(list.delete_(0, 1)); }},
      {"import",
       [&] {
         ASSERT_TRUE(b.get_text("t").insert(0, "from b"));
         b.commit();
         sync(b, a);
       }},
  };
  for (const auto& [what, edit] : edits) {
    const uint64_t before = a.content_version();
    edit();
    EXPECT_NE(a.content_version(), before) << what;
    // Sampled before the commit, so the later check covers the commit as well as the three reads.
    const uint64_t after = a.content_version();
    a.commit();
    (void)a.get_deep_value();
    (void)text.to_string();
    (void)map.get("k");
    EXPECT_EQ(a.content_version(), after) << what << ": a commit or a read moved it";
  }
  auto loaded = from_snapshot(testing::snapshot_of(a));
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->content_version(), a.content_version());
}

TEST(DocCommit, TypingProducesOneOp) {
  ZuvoDoc doc = make_doc(1);
  auto text = doc.get_text("t");
  // Each x continues the previous insert, so both levels collapse: 50 commits give one change, and
  // its 50 inserts one op.
  for (uint32_t i = 0; i < 50; ++i) {
    text.insert(i, "x").value();
    doc.commit();
  }
  auto changes = doc.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].op_count, 1u);
  EXPECT_EQ(changes[0].len, 50u);
}

TEST(DocPeer, SetPeerRules) {
  ZuvoDoc doc = make_doc(1);
  EXPECT_EQ(doc.set_peer_id(kPeerIdMax).error().kind(), ZuvoError::Kind::InvalidPeerID);
  // Auto-commit: pending ops are committed under the old peer.
  doc.get_map("m").insert("a", 1).value();
  ASSERT_TRUE(doc.set_peer_id(2).has_value());
  doc.get_map("m").insert("b", 1).value();
  doc.commit();
  EXPECT_EQ(doc.oplog_vv(), (VersionVector{{1, 1}, {2, 1}}));
}

// Two single deletions collapse into one op whose sign gives the direction. From the right,
// positions 5 and then 4 give pos 5 and length -2. From the left, position 4 twice gives pos 4 and
// length 2, because the last element moves down after the first deletion. Either way id_start is
// the lowest id, 4.
TEST(DocOps, DeletionSpansMergeInBothDirections) {
  for (bool right_to_left : {true, false}) {
    ZuvoDoc doc = make_doc(7);
    auto list = doc.get_list("l");
    for (int i = 0; i < 6; ++i) list.push(i).value();  // counters 0..5 at positions 0..5
    doc.commit();
    if (right_to_left) {
      list.delete_(5, 1).value();
      list.delete_(4, 1).value();
    } else {
      list.delete_(4, 1).value();
      list.delete_(4, 1).value();
    }
    doc.commit();
    // Six pushes used counters 0 to 5, so the deletion starts at 6; back() finds it even if its
    // change also holds the pushes.
    auto c = doc.change_at(ID(7, 6));
    ASSERT_TRUE(c);
    const auto& last = c->ops.back();
    const auto* del = std::get_if<ListDelete>(&last.content);
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(del->id_start, ID(7, 4));
    EXPECT_EQ(del->pos, right_to_left ? 5 : 4);
    EXPECT_EQ(del->signed_len, right_to_left ? -2 : 2);
    EXPECT_EQ(list.len(), 4u);
  }
}

TEST(DocOps, SlicingDeletionsKeepsTheirTargets) {
  // Atom 0 of a backward deletion removes the highest id at the highest position: id 8 at 5, then
  // id 7 at 4. A slice must therefore adjust id_start and pos, or it would name other elements.
  oplog::Op back{10, 0, ListDelete{ID(1, 7), 5, -2}};
  auto first = std::get<ListDelete>(back.slice(0, 1).content);
  auto second = std::get<ListDelete>(back.slice(1, 2).content);
  EXPECT_EQ(first.id_start, ID(1, 8));
  EXPECT_EQ(first.pos, 5);
  EXPECT_EQ(first.len(), 1);
  EXPECT_EQ(second.id_start, ID(1, 7));
  EXPECT_EQ(second.pos, 4);
  EXPECT_EQ(second.len(), 1);
  EXPECT_EQ(back.slice(1, 2).counter, 11);

  oplog::Op fwd{0, 0, ListDelete{ID(1, 3), 2, 4}};
  // The forward op covers ids 3 to 6, and atoms 1 and 2 are ids 4 and 5. pos stays 2, since each
  // removal shifts the next element into place.
  auto mid = std::get<ListDelete>(fwd.slice(1, 3).content);
  EXPECT_EQ(mid.id_start, ID(1, 4));
  EXPECT_EQ(mid.pos, 2);
  EXPECT_EQ(mid.signed_len, 2);
  // Atom k stands for these ids in both directions.
  ListDelete b{ID(1, 7), 5, -2};
  EXPECT_EQ(b.target_of_atom(0), ID(1, 8));
  EXPECT_EQ(b.target_of_atom(1), ID(1, 7));
}

TEST(DocOps, LargeChangeIsSplitIntoBlocks) {
  ZuvoDoc doc = make_doc(1);
  auto map = doc.get_map("m");
  for (int i = 0; i < 2000; ++i) map.insert("k" + std::to_string(i), i).value();
  doc.commit();
  auto changes = doc.changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].len, 1363u);
  // The split leaves no gap: the first 1363 ops have counters and Lamports 0 to 1362, so the
  // second part starts at 1363 and depends on the op just before it.
  EXPECT_EQ(changes[1].id, ID(1, 1363));
  EXPECT_EQ(changes[1].lamport, 1363u);
  EXPECT_EQ(changes[1].deps, (std::vector<ID>{ID(1, 1362)}));
}

TEST(DocOps, RejectedOpChangesNothing) {
  ZuvoDoc doc = make_doc(1);
  auto list = doc.get_list("l");
  list.push(1).value();
  VersionVector before = doc.oplog_vv();
  EXPECT_EQ(list.insert(5, 2).error().kind(), ZuvoError::Kind::OutOfBound);
  // A rejected op must not use up a counter, or the next push would leave a hole in the history.
  EXPECT_EQ(doc.oplog_vv(), before);
  list.push(3).value();
  doc.commit();
  EXPECT_EQ(doc.change_at(ID(1, 0))->atom_len(), 2u);
}

// Mutexes have to be taken in rising rank, here 1 before 2. The wrong order ends the process, so
// EXPECT_DEATH runs it in a child process and matches the message on stderr.
TEST(DocLocks, OutOfOrderLockIsAProgrammingError) {
  auto wrong_order = [] {
    doc::RankedMutex low(1);
    doc::RankedMutex high(2);
    doc::RankedGuard a(high);
    doc::RankedGuard b(low);
  };
  EXPECT_DEATH(wrong_order(), "Locking order violation");
}

}  // namespace
}  // namespace zuvo
