#include <gtest/gtest.h>

#include <functional>

#include "oplog/op.h"
#include "test_util.h"
#include "zuvo/doc.h"

namespace zuvo {
namespace {

using testing::make_doc;
using testing::sync;

// Keeps only the changes of `batch` whose counters start in [from, to).
ChangeBatch only(const ChangeBatch& batch, Counter from, Counter to) {
  ChangeBatch out{batch.containers, {}};
  for (const auto& c : batch.changes)
    if (c->id.counter >= from && c->id.counter < to) out.changes.push_back(c);
  return out;
}

TEST(Exchange, ReimportChangesNothing) {
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  a.get_text("t").insert(0, "hello").value();
  a.commit();
  ChangeBatch batch = a.export_changes(VersionVector());
  auto first = b.import_changes(batch);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->success.at(1), std::make_pair(0, 5));
  auto second = b.import_changes(batch);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->success.empty());
  EXPECT_FALSE(second->pending.has_value());
  EXPECT_EQ(b.get_text("t").to_string(), "hello");
}

TEST(Exchange, MissingHistoryWaitsAndOverlapsAreCut) {
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  auto map = a.get_map("m");
  for (int i = 0; i < 10; ++i) map.insert("k" + std::to_string(i), i).value();
  a.commit_with({std::nullopt, "first", std::nullopt});
  for (int i = 10; i < 20; ++i) map.insert("k" + std::to_string(i), i).value();
  a.commit_with({std::nullopt, "second", std::nullopt});
  ChangeBatch all = a.export_changes(VersionVector());
  ASSERT_EQ(all.changes.size(), 2u);

  auto late = b.import_changes(only(all, 10, 20));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->success.empty());
  ASSERT_TRUE(late->pending.has_value());
  EXPECT_EQ(late->pending->at(1), std::make_pair(10, 20));
  EXPECT_EQ(b.oplog_vv().get(1), 0);

  auto early = b.import_changes(only(all, 0, 10));
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->success.at(1), std::make_pair(0, 20));
  EXPECT_FALSE(early->pending.has_value());
  EXPECT_EQ(b.get_map("m").get_deep_value(), a.get_map("m").get_deep_value());

  // A change overlapping known ops: only the new part is added.
  ZuvoDoc c = make_doc(3);
  auto part = std::make_shared<internal::Change>(all.changes[0]->slice(0, 5));
  c.import_changes(ChangeBatch{all.containers, {part}}).value();
  auto rest = c.import_changes(only(all, 0, 10));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->success.at(1), std::make_pair(5, 10));
}

TEST(Exchange, FailedImportLeavesTheDocumentAsItWas) {
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  a.get_list("l").push(1).value();
  a.commit();
  sync(a, b);
  b.get_text("t").insert(0, "keep").value();
  b.commit();
  // An insertion beyond the list's end does not fit the state.
  a.get_list("l").push(2).value();
  a.commit();
  ChangeBatch batch = a.export_changes(b.oplog_vv());
  auto bad = std::make_shared<internal::Change>(*batch.changes[0]);
  bad->ops.push_back(internal::Op{bad->ctr_end(), bad->ops[0].container,
                                  internal::ListInsert{{ZuvoValue(9)}, 7}});
  VersionVector vv = b.oplog_vv();
  Frontiers f = b.oplog_frontiers();
  ZuvoValue before = b.get_deep_value();
  auto r = b.import_changes(ChangeBatch{batch.containers, {bad}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(b.oplog_vv(), vv);
  EXPECT_EQ(b.oplog_frontiers(), f);
  EXPECT_EQ(b.get_deep_value(), before);
  // Still usable afterwards.
  sync(a, b);
  EXPECT_EQ(b.get_list("l").get_value(), ZuvoValue(ZuvoListValue{1, 2}));
}

TEST(Exchange, MalformedChangesAreRefused) {
  ZuvoDoc a = make_doc(1);
  a.get_text("t").insert(0, "abc").value();
  a.commit();
  ChangeBatch batch = a.export_changes(VersionVector());
  std::vector<std::function<std::shared_ptr<internal::Change>()>> cases = {
      [&] {  // declared length differs from the text
        auto c = std::make_shared<internal::Change>(*batch.changes[0]);
        std::get<internal::TextInsert>(c->ops[0].content).unicode_len = 5;
        return c;
      },
      [&] {  // an op whose counter does not follow the change's id
        auto c = std::make_shared<internal::Change>(*batch.changes[0]);
        c->ops[0].counter = 4;
        return c;
      },
      [&] {  // an op naming a container outside the batch's table
        auto c = std::make_shared<internal::Change>(*batch.changes[0]);
        c->ops[0].container = 9;
        return c;
      },
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ZuvoDoc b = make_doc(2);
    auto r = b.import_changes(ChangeBatch{batch.containers, {cases[i]()}});
    ASSERT_FALSE(r.has_value()) << "case " << i;
    EXPECT_EQ(r.error().kind(), ZuvoError::Kind::DecodeError) << "case " << i;
    EXPECT_EQ(b.oplog_vv().get(1), 0);
    EXPECT_EQ(b.get_text("t").to_string(), "");
  }
}

TEST(Exchange, ConcurrentTextConverges) {
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  a.get_text("t").insert(0, "The fox").value();
  a.commit();
  sync(a, b);
  a.get_text("t").insert(4, "quick ").value();
  a.get_text("t").mark(0, 3, "bold", true).value();
  b.get_text("t").insert(4, "brown ").value();
  b.get_text("t").delete_(0, 1).value();
  b.get_text("t").insert(0, "t").value();
  a.commit();
  b.commit();
  testing::sync_both(a, b);
  EXPECT_EQ(a.get_text("t").to_string(), "the quick brown fox");
  EXPECT_EQ(a.get_text("t").to_delta(), b.get_text("t").to_delta());
  ASSERT_EQ(a.get_text("t").to_delta().size(), 2u);
  EXPECT_EQ(a.get_text("t").to_delta()[0].insert, "the");
}

TEST(Text, PositionsInOtherUnits) {
  ZuvoDoc doc = make_doc(1);
  auto t = doc.get_text("t");
  t.insert(0, "a\xC3\xA9\xF0\x9F\x98\x80z").value();  // a é 😀 z
  EXPECT_EQ(t.insert_with_unit(2, "x", PosUnit::Utf8).error().kind(),
            ZuvoError::Kind::UTF8InUnicodeCodePoint);
  EXPECT_EQ(t.insert_with_unit(3, "x", PosUnit::Utf16).error().kind(),
            ZuvoError::Kind::UTF16InUnicodeCodePoint);
  t.insert_with_unit(3, "x", PosUnit::Utf8).value();  // after é
  EXPECT_EQ(t.delete_with_unit(4, 1, PosUnit::Utf16).error().kind(),
            ZuvoError::Kind::UTF16InUnicodeCodePoint);
  t.delete_with_unit(3, 2, PosUnit::Utf16).value();  // the emoji
  EXPECT_EQ(t.to_string(), "a\xC3\xA9xz");
}

}  // namespace
}  // namespace zuvo
