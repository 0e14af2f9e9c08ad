/*
 * Checks map, list and nested container edits, first on single documents and then between replicas
 * that edit concurrently and sync. Peer ids are chosen on purpose, because they settle concurrent
 * edits: the higher peer wins a map key, while the lower peer's elements come first in a list.
 * Rejected edits are checked by error kind and sometimes by exact message. Version vectors show
 * whether a call recorded an op.
 */
#include <gtest/gtest.h>

#include "test_util.h"
#include "zuvo/doc.h"

namespace zuvo {
namespace {

using testing::make_doc;
using testing::sync;
using testing::sync_both;

TEST(Map, WritesAndDeletes) {
  ZuvoDoc doc = make_doc(1);
  auto map = doc.get_map("m");
  map.insert("n", 5).value();
  // Read without a commit: the version vector already counts edits that were just made, which the
  // comparisons below rely on.
  VersionVector vv = doc.oplog_vv();
  map.insert("n", 5).value();  // equal value: nothing recorded
  EXPECT_EQ(doc.oplog_vv(), vv);
  map.delete_("absent").value();  // always recorded
  EXPECT_EQ(doc.oplog_vv().get(1), vv.get(1) + 1);
  EXPECT_FALSE(map.get("absent").has_value());
  // A container id is refused as a plain value; children are created through `insert_container`
  // and its relatives.
  auto err = map.insert("c", ZuvoValue(ContainerID::normal(1, 0, ContainerType::from_code(0))));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), ZuvoError::Kind::ArgErr);
  EXPECT_EQ(map.get("n")->as_value()->as_i64(), 5);
}

TEST(Map, ConcurrentWritesLastWriterWins) {
  // Each write is its document's first op, so neither is later than the other and the peer id
  // decides: 9 beats 7.
  ZuvoDoc a = make_doc(7), b = make_doc(9);
  a.get_map("m").insert("title", "A").value();
  b.get_map("m").insert("title", "B").value();
  a.commit();
  b.commit();
  sync_both(a, b);
  for (ZuvoDoc* d : {&a, &b})
    EXPECT_EQ(*d->get_map("m").get("title")->as_value(), ZuvoValue("B"));
  // A later write by the smaller peer follows both and wins.
  a.get_map("m").insert("title", "C").value();
  a.commit();
  sync_both(a, b);
  EXPECT_EQ(*b.get_map("m").get("title")->as_value(), ZuvoValue("C"));
}

TEST(Map, GetOrCreateContainer) {
  ZuvoDoc doc = make_doc(1);
  auto map = doc.get_map("m");
  map.insert("null", ZuvoValue()).value();
  map.insert("x", "x").value();
  // A key holding null counts as vacant, so the text takes its place.
  auto t = map.get_or_create_container("null", ZuvoText());
  ASSERT_TRUE(t.has_value());
  // The id names the op that created the container: the two inserts above used counters 0 and 1,
  // so this is counter 2 of peer 1.
  EXPECT_EQ(t->id().value(), ContainerID::normal(1, 2, ContainerType::from_code(2)));
  auto again = map.get_or_create_container("null", ZuvoText());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id().value(), t->id().value());
  auto bad = map.get_or_create_container("x", ZuvoText());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ZuvoError::Kind::ArgErr);
  // The existing child is neither replaced nor returned when its type differs from the requested
  // one.
  auto other = map.get_or_create_container("null", ZuvoMap());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "Invalid argument (Expected value type Map but found Text)");
}

TEST(Map, DetachedChildrenAreReplayedOnAttach) {
  ZuvoMap block;
  block.insert("kind", "paragraph").value();
  ZuvoText text;
  text.insert(0, "hi there").value();
  text.mark(0, 2, "bold", true).value();
  block.insert_container("text", text).value();
  EXPECT_FALSE(block.id().has_value());
  EXPECT_EQ(block.id().error().kind(), ZuvoError::Kind::MisuseDetachedContainer);

  ZuvoDoc doc = make_doc(4);
  auto blocks = doc.get_list("blocks");
  // Attaching copies the block's contents into the document as new ops. The returned handle is the
  // one with an id, so the checks below go through it.
  auto attached = blocks.push_container(block);
  ASSERT_TRUE(attached.has_value());
  EXPECT_TRUE(attached->id().has_value());
  ZuvoValue deep = blocks.get_deep_value();
  ZuvoValue expected(ZuvoListValue{ZuvoValue(ZuvoMapValue{
      {"kind", ZuvoValue("paragraph")}, {"text", ZuvoValue("hi there")}})});
  EXPECT_EQ(deep, expected);
  auto child_text = attached->get("text")->as_text();
  ASSERT_TRUE(child_text.has_value());
  // The deep value cannot show styles, so the delta proves that the mark was replayed too: bold
  // "hi", then plain " there".
  ASSERT_EQ(child_text->to_delta().size(), 2u);
  EXPECT_EQ(child_text->to_delta()[0].insert, "hi");
  // Shallow values keep children as container ids.
  EXPECT_TRUE(attached->get_value().get_by_key("text")->is_container());
}

TEST(List, InsertDeleteAndBounds) {
  ZuvoDoc doc = make_doc(1);
  auto list = doc.get_list("l");
  for (int i = 0; i < 4; ++i) list.push(i).value();
  VersionVector vv = doc.oplog_vv();
  // A deletion of length zero succeeds and records nothing.
  list.delete_(2, 0).value();
  EXPECT_EQ(doc.oplog_vv(), vv);
  auto err = list.delete_(2, 3);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), ZuvoError::Kind::OutOfBound);
  // The error reports the end of the requested range, 2 + 3 = 5, against a length of 4.
  EXPECT_EQ(err.error().pos(), 5u);
  EXPECT_EQ(err.error().len(), 4u);
  list.insert(1, "a").value();
  list.delete_(0, 1).value();
  // From 0, 1, 2, 3 the insertion gives 0, "a", 1, 2, 3, and the deletion then removes the leading
  // 0.
  EXPECT_EQ(list.get_value(), ZuvoValue(ZuvoListValue{"a", 1, 2, 3}));
  EXPECT_FALSE(list.get(4).has_value());
}

TEST(List, ConcurrentPushesOrderedByPeer) {
  // The replica that pushes first here has the higher peer id, so the expected order, `b` before
  // `a`, cannot come from call order.
  ZuvoDoc a = make_doc(20), b = make_doc(10);
  a.get_list("l").push("base").value();
  a.commit();
  sync(a, b);
  auto ca = a.get_list("l").push_container(ZuvoMap());
  auto cb = b.get_list("l").push_container(ZuvoMap());
  ca->insert("from", "a").value();
  cb->insert("from", "b").value();
  a.commit();
  b.commit();
  sync_both(a, b);
  ZuvoValue expected(ZuvoListValue{"base", ZuvoValue(ZuvoMapValue{{"from", ZuvoValue("b")}}),
                                   ZuvoValue(ZuvoMapValue{{"from", ZuvoValue("a")}})});
  EXPECT_EQ(a.get_list("l").get_deep_value(), expected);
  EXPECT_EQ(b.get_list("l").get_deep_value(), expected);
}

TEST(List, ConcurrentRunsDoNotInterleave) {
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  auto la = a.get_list("l");
  auto lb = b.get_list("l");
  // Each element is inserted right after the previous one, so a run hangs together. Only the two
  // runs compete for the start of the list, and peer 1's goes first as a whole.
  for (int i = 0; i < 3; ++i) la.insert(i, i).value();
  for (int i = 0; i < 3; ++i) lb.insert(i, 10 + i).value();
  a.commit();
  b.commit();
  sync_both(a, b);
  ZuvoValue expected(ZuvoListValue{0, 1, 2, 10, 11, 12});
  EXPECT_EQ(la.get_value(), expected);
  EXPECT_EQ(lb.get_value(), expected);
}

TEST(Containers, EditOnOverwrittenChildFailsAfterMerge) {
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  auto text = a.get_map("m").insert_container("body", ZuvoText()).value();
  text.insert(0, "x").value();
  a.commit();
  sync(a, b);
  // `b` has seen the text container, so this write follows its creation and replaces it once
  // merged.
  b.get_map("m").insert("body", "plain").value();
  b.commit();
  sync(b, a);
  // The handle was obtained before the merge and still refers to the replaced container. The edit
  // has to fail rather than change content that the map no longer reaches.
  auto r = text.insert(0, "y");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZuvoError::Kind::ContainerDeleted);
  EXPECT_EQ(r.error().message(),
            "The container cid:0@1:Text is deleted. You cannot apply the op on a deleted "
            "container.");
  // Nested children of a deleted list element are deleted too.
  auto list = a.get_list("l");
  auto child = list.push_container(ZuvoMap()).value();
  auto grandchild = child.insert_container("t", ZuvoText()).value();
  list.delete_(0, 1).value();
  EXPECT_EQ(grandchild.insert(0, "z").error().kind(), ZuvoError::Kind::ContainerDeleted);
}

}  // namespace
}  // namespace zuvo
