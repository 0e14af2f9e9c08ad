/*
 * Exercises the text container: edits and their errors, three length measures, style marks read
 * back as a delta, and merging between two documents. The single-document tests edit through a
 * handle from get_text and read the outcome as a string, a delta or the version vector, where an
 * unchanged vector proves that a call recorded nothing. The merging tests first sync both
 * documents to a common start, edit each side apart, commit, sync again and expect both to read
 * the same. Calls meant to succeed end in value(), those meant to fail are read through error().
 */
#include <gtest/gtest.h>

#include "test_util.h"
#include "zuvo/doc.h"

namespace zuvo {
namespace {

using testing::make_doc;
using testing::sync_both;
using Attrs = std::map<std::string, ZuvoValue>;
using D = ZuvoText::Delta;

TEST(Text, InsertDeleteAndLengths) {
  ZuvoDoc doc = make_doc(1);
  auto t = doc.get_text("t");
  t.insert(0, "\xC3\xA9").value();  // é
  t.insert(1, "x").value();
  EXPECT_EQ(t.to_string(), "\xC3\xA9x");
  // é takes two bytes yet adds one to the counter, so the two inserts bring it to 2.
  EXPECT_EQ(doc.oplog_vv().get(1), 2);
  EXPECT_EQ(t.len_unicode(), 2u);
  EXPECT_EQ(t.len_utf8(), 3u);
  t.insert(2, "\xF0\x9F\x98\x80").value();  // an astral character: two UTF-16 units
  EXPECT_EQ(t.len_utf16(), 4u);
  t.delete_(0, 1).value();
  EXPECT_EQ(t.to_string(), "x\xF0\x9F\x98\x80");
  // The text is two code points but five bytes long, so 5 would be a valid end if positions
  // counted bytes.
  EXPECT_EQ(t.insert(5, "y").error().kind(), ZuvoError::Kind::OutOfBound);
  EXPECT_EQ(t.delete_(1, 5).error().kind(), ZuvoError::Kind::OutOfBound);
  // A lead byte without its continuation byte is not valid UTF-8, so it is refused even at a valid
  // position.
  EXPECT_EQ(t.insert(0, "\xC3").error().kind(), ZuvoError::Kind::ArgErr);
  EXPECT_TRUE(t.to_delta_value() ==
              ZuvoValue(ZuvoListValue{ZuvoValue(ZuvoMapValue{{"insert", ZuvoValue("x\xF0\x9F\x98\x80")}})}));
}

TEST(Text, ExpansionAtStyleEdges) {
  ZuvoDoc doc = make_doc(1);
  auto t = doc.get_text("t");
  t.insert(0, "abc").value();
  t.mark(0, 2, "bold", true).value();
  // Position 2 is where the bold range ends; text typed there joins it.
  t.insert(2, "X").value();
  EXPECT_EQ(t.to_delta(), (std::vector<D>{{"abX", Attrs{{"bold", true}}}, {"c", std::nullopt}}));

  auto l = doc.get_text("l");
  l.insert(0, "abc").value();
  l.mark(0, 2, "link", "u").value();
  l.insert(2, "X").value();
  // Link grows at neither edge: X at its end and Y at its start both stay plain.
  l.insert(0, "Y").value();
  EXPECT_EQ(l.to_delta(),
            (std::vector<D>{{"Y", std::nullopt}, {"ab", Attrs{{"link", "u"}}}, {"Xc", std::nullopt}}));
  // Deleting styled text keeps the anchors; deleting across them removes only text.
  l.delete_(1, 3).value();
  // "YabXc" loses a, b and X.
  EXPECT_EQ(l.to_string(), "Yc");
  EXPECT_EQ(l.to_delta(), (std::vector<D>{{"Yc", std::nullopt}}));
}

TEST(Text, MarksThatRecordNothing) {
  ZuvoDoc doc = make_doc(1);
  auto t = doc.get_text("t");
  t.insert(0, "abcdef").value();
  t.mark(0, 4, "bold", true).value();
  VersionVector vv = doc.oplog_vv();
  t.mark(1, 3, "bold", true).value();  // inside one bold run
  EXPECT_EQ(doc.oplog_vv(), vv);
  t.unmark(4, 6, "italic").value();  // never styled
  EXPECT_EQ(doc.oplog_vv(), vv);
  t.mark(2, 4, "italic", true).value();
  vv = doc.oplog_vv();
  // All four characters are bold already, but italic splits them into two runs, so the mark is
  // recorded and takes two counters.
  t.mark(0, 4, "bold", true).value();  // spans a bold run and a bold+italic run
  EXPECT_EQ(doc.oplog_vv().get(1), vv.get(1) + 2);
}

TEST(Text, MarkErrorsAndKeys) {
  ZuvoDoc doc = make_doc(1);
  auto t = doc.get_text("t");
  t.insert(0, "hello").value();
  EXPECT_EQ(t.mark(3, 3, "bold", true).error().message(),
            "Invalid argument (Start must be less than end)");
  EXPECT_EQ(t.mark(0, 10, "bold", true).error().kind(), ZuvoError::Kind::OutOfBound);
  VersionVector vv = doc.oplog_vv();
  auto missing = t.mark(0, 2, "shout", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ZuvoError::Kind::StyleConfigMissing);
  // The refused mark must leave no operation behind.
  EXPECT_EQ(doc.oplog_vv(), vv);
  t.mark(0, 2, "comment:42", "note").value();
  t.insert(2, "X").value();  // comment is Neither: X stays out
  EXPECT_EQ(t.to_delta(), (std::vector<D>{{"he", Attrs{{"comment:42", "note"}}}, {"Xllo", std::nullopt}}));
  t.unmark(0, 1, "comment:42").value();
  EXPECT_EQ(t.to_delta(), (std::vector<D>{{"h", std::nullopt}, {"e", Attrs{{"comment:42", "note"}}},
                                           {"Xllo", std::nullopt}}));
}

TEST(Text, ConcurrentMarksResolveByPeer) {
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  a.get_text("t").insert(0, "hello").value();
  a.commit();
  sync_both(a, b);
  a.get_text("t").mark(0, 5, "highlight", "red").value();
  b.get_text("t").mark(0, 5, "highlight", "blue").value();
  a.commit();
  b.commit();
  sync_both(a, b);
  // Both marks cover the same range with the same key; peer 2's value wins on both sides.
  std::vector<D> expected{{"hello", Attrs{{"highlight", "blue"}}}};
  EXPECT_EQ(a.get_text("t").to_delta(), expected);
  EXPECT_EQ(b.get_text("t").to_delta(), expected);
}

TEST(Text, ConcurrentTypingAtOnePlace) {
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  a.get_text("t").insert(0, "ac").value();
  a.commit();
  sync_both(a, b);
  a.get_text("t").insert(1, "XX").value();
  b.get_text("t").insert(1, "yy").value();
  // Peer 2 now reads "yyc": the character its own insert followed is gone, yet the merge must
  // still place yy.
  b.get_text("t").delete_(0, 1).value();
  a.commit();
  b.commit();
  sync_both(a, b);
  // The two runs stay whole, with peer 1's first.
  EXPECT_EQ(a.get_text("t").to_string(), "XXyyc");
  EXPECT_EQ(b.get_text("t").to_string(), "XXyyc");
}

}  // namespace
}  // namespace zuvo
