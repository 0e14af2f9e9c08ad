// Importing whole histories into documents whose texts are empty: the texts are built from the
// imported edits in one step, and must come out exactly as edit-by-edit application leaves them.
#include <gtest/gtest.h>

#include <random>

#include "zuvo/oplog/op.h"
#include "test_util.h"
#include "zuvo/doc.h"

namespace zuvo {
namespace {

using testing::make_doc;
using testing::snapshot_of;
using testing::sync;
using testing::updates_of;

// Random typing, backspacing and cutting (with two- and four-byte characters), one commit per
// step, so runs are split, trimmed, joined and removed across many changes.
void edit_randomly(ZuvoDoc& doc, std::mt19937& rng, int steps) {
  const char* pieces[] = {"a", "bc", "\xC3\xA9", "\xF0\x9F\x98\x80x", "hello ", "\xE2\x82\xAC"};
  ZuvoText t = doc.get_text("t");
  for (int i = 0; i < steps; ++i) {
    uint32_t len = t.len_unicode();
    uint32_t pos = len == 0 ? 0 : rng() % (len + 1);
    if (len > 0 && rng() % 3 == 0) {
      uint32_t n = 1 + rng() % std::min<uint32_t>(len - std::min(pos, len - 1), 7);
      t.delete_(std::min(pos, len - 1), n).value();
    } else {
      t.insert(pos, pieces[rng() % std::size(pieces)]).value();
    }
    doc.commit();
  }
}

TEST(FreshImport, TextMatchesTheSourceAndKeepsEditing) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    ZuvoDoc a = make_doc(1);
    ZuvoText ta = a.get_text("t");
    edit_randomly(a, rng, 400);

    ZuvoDoc b = make_doc(2);
    ASSERT_TRUE(import_doc(b, updates_of(a)).has_value());
    ZuvoText tb = b.get_text("t");
    EXPECT_EQ(tb.to_string(), ta.to_string()) << seed;
    EXPECT_EQ(tb.len_utf16(), ta.len_utf16());
    EXPECT_EQ(tb.to_delta(), ta.to_delta());

    // Deletions name the built elements' ids: edits made on the import must land on the source.
    edit_randomly(b, rng, 100);
    sync(b, a);
    EXPECT_EQ(ta.to_string(), tb.to_string()) << seed;
    // The state encodes the same whichever way it was built.
    ZuvoDoc c = make_doc(3);
    ASSERT_TRUE(import_doc(c, updates_of(a)).has_value());
    auto from_c = from_snapshot(snapshot_of(c));
    auto from_a = from_snapshot(snapshot_of(a));
    ASSERT_TRUE(from_c.has_value() && from_a.has_value());
    EXPECT_EQ(from_c->get_text("t").to_delta(), ta.to_delta());
    EXPECT_EQ(from_a->get_text("t").to_delta(), ta.to_delta());
  }
}

TEST(FreshImport, StylesInTheMiddleOfTheHistory) {
  ZuvoDoc a = make_doc(1);
  ZuvoText t = a.get_text("t");
  t.insert(0, "hello world").value();
  a.commit();
  t.delete_(5, 1).value();
  t.insert(5, ", ").value();
  a.commit();
  t.mark(0, 5, "bold", true).value();  // the builder must hand over before the style
  a.commit();
  t.insert(7, "big ").value();
  t.delete_(0, 1).value();
  t.insert(0, "H").value();
  a.commit();

  ZuvoDoc b = make_doc(2);
  ASSERT_TRUE(import_doc(b, updates_of(a)).has_value());
  EXPECT_EQ(b.get_text("t").to_string(), "Hello, big world");
  EXPECT_EQ(b.get_text("t").to_delta(), t.to_delta());
}

TEST(FreshImport, AnEditOutsideTheTextFailsAndChangesNothing) {
  ZuvoDoc a = make_doc(1);
  a.get_text("t").insert(0, "abc").value();
  a.commit();
  ChangeBatch batch = a.export_changes(VersionVector());
  ASSERT_EQ(batch.changes.size(), 1u);
  oplog::Change bad = *batch.changes[0];
  ASSERT_EQ(bad.ops.size(), 1u);
  // A second insertion at a place the text never reaches.
  oplog::Op op = bad.ops[0].slice(2, 3);
  op.counter = 3;
  std::get<oplog::TextInsert>(op.content).pos = 9;
  bad.ops.push_back(op);
  batch.changes[0] = std::make_shared<const oplog::Change>(bad);

  ZuvoDoc b = make_doc(2);
  auto r = b.import_changes(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZuvoError::Kind::OutOfBound);
  EXPECT_EQ(b.oplog_vv().get(1), 0);
  EXPECT_EQ(b.get_text("t").to_string(), "");
  // And the text still takes the good history afterwards.
  ASSERT_TRUE(import_doc(b, updates_of(a)).has_value());
  EXPECT_EQ(b.get_text("t").to_string(), "abc");
}

}  // namespace
}  // namespace zuvo
