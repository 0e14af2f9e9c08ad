/*
 * Checks how rich-text marks turn into edits: stored runs and wanted spans are both flattened to
 * one value per character, and the two are compared key by key to give mark and unmark ranges.
 * fake_resolve stands in for the page lookup, and desired builds the wanted side. Ranges are
 * half-open, and plans are compared in order, so a reordered plan fails too.
 */
#include "kelmo/model/mark_reconcile.h"

#include <gtest/gtest.h>

#include "kelmo/model/page_links.h"

namespace kelmo {
namespace {

using nlohmann::json;
using Op = MarkEdit::Op;

// Resolves every link to the page id "p-" + title, or fails for the title "boom".
zuvo::Result<json, std::string> fake_resolve(const PageLinkTarget& t) {
  if (t.title == "boom") return std::string("resolution failed");
  if (t.target_page_id) {
    if (*t.target_page_id == "gone") return unresolved_page_link_value("gone", t.title);
    return json(*t.target_page_id);
  }
  return json("p-" + t.title);
}

CharMarks desired(const std::vector<RichTextSpanInput>& spans) {
  auto r = desired_char_marks(std::span<const RichTextSpanInput>(spans), fake_resolve);
  EXPECT_TRUE(r);
  return *r;
}

TEST(MarkReconcile, UnmarkingTheMiddleOfACodeWordTouchesOnlyThoseCharacters) {
  const std::vector<AttributedRun> current{{"abcdefg", json{{"inline_code", true}}}};
  const auto edits =
      plan_mark_edits(current_char_marks(current),
                      desired({{"ab", {{"inline_code"}}}, {"cde", {}}, {"fg", {{"inline_code"}}}}));
  ASSERT_EQ(edits.size(), 1u);
  // Characters 2, 3 and 4 are c, d and e; the end 5 is exclusive, and an unmark carries a null
  // value.
  EXPECT_EQ(edits[0], (MarkEdit{Op::Unmark, MarkKey::InlineCode, 2, 5, nullptr}));
}

// The stored bold key has no counterpart in the wanted spans, yet it brings no unmark.
TEST(MarkReconcile, UnchangedMarksAndForeignKeysProduceNothing) {
  const std::vector<AttributedRun> current{
      {"ab", json{{"href", "u"}, {"bold", true}}},
      {"cd", json::object()},
  };
  EXPECT_TRUE(
      plan_mark_edits(current_char_marks(current),
                      desired({{"ab", {{"href", std::nullopt, std::nullopt, "u"}}}, {"cd", {}}}))
          .empty());
}

TEST(MarkReconcile, ChangedValuesAreUnmarkedThenMarkedInRunsOfEqualValue) {
  const std::vector<AttributedRun> current{{"abcd", json{{"href", "old"}}}};
  const auto edits = plan_mark_edits(
      current_char_marks(current),
      desired({{"ab", {{"href", std::nullopt, std::nullopt, "x"}}},
               {"cd", {{"href", std::nullopt, std::nullopt, "y"}, {"inline_code"}}}}));
  // Href loses its old value over 0 to 4 in one unmark, then takes x and y in separate marks
  // because the values differ. The unmark has to come first, or it would wipe the new links.
  const std::vector<MarkEdit> expected{
      {Op::Mark, MarkKey::InlineCode, 2, 4, true},
      {Op::Unmark, MarkKey::Href, 0, 4, nullptr},
      {Op::Mark, MarkKey::Href, 0, 2, "x"},
      {Op::Mark, MarkKey::Href, 2, 4, "y"},
  };
  EXPECT_EQ(edits, expected);
}

TEST(MarkReconcile, DesiredValues) {
  // A blank href carries no link; a later mark of one key overrides an earlier one.
  auto marks = desired({{"a", {{"href", std::nullopt, std::nullopt, "  "}}},
                        {"bc",
                         {{"href", std::nullopt, std::nullopt, "u1"},
                          {"href", std::nullopt, std::nullopt, " u2 "}}}});
  // One entry per character: a has no link, while b and c share the later href with its spaces
  // kept.
  EXPECT_EQ(marks[MarkKey::Href],
            (std::vector<MarkValue>{std::nullopt, json(" u2 "), json(" u2 ")}));

  // Page links: by title (the target title, or the span text, cleaned), by existing id, or
  // frozen for a missing page.
  marks = desired({{" Home ", {{"page_link"}}},
                   {"x", {{"page_link", std::nullopt, "  Other "}}},
                   {"y", {{"page_link", "id1", std::nullopt}}},
                   {"z", {{"page_link", "gone", "Old"}}}});
  const auto& links = marks[MarkKey::PageLink];
  // " Home " covers characters 0 to 5, spaces included, so x, y and z land at 6, 7 and 8.
  ASSERT_EQ(links.size(), 9u);
  EXPECT_EQ(links[0], json("p-Home"));
  EXPECT_EQ(links[6], json("p-Other"));
  EXPECT_EQ(links[7], json("id1"));
  EXPECT_EQ(links[8], json::parse(R"({"target_page_id":"gone","target_title":"Old"})"));

  // With no target title the span text is used, so the resolver sees boom, and its error comes
  // back unchanged.
  std::vector<RichTextSpanInput> failing{{"boom", {{"page_link"}}}};
  auto r = desired_char_marks(std::span<const RichTextSpanInput>(failing), fake_resolve);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "resolution failed");
}

TEST(MarkReconcile, CharacterOffsetsNotBytes) {
  const std::vector<AttributedRun> current{{"\xC3\xA9\xC3\xA9", json::object()},
                                           {"x", json{{"inline_code", true}}}};
  const auto edits = plan_mark_edits(current_char_marks(current),
                                     desired({{"\xC3\xA9", {}}, {"\xC3\xA9x", {{"inline_code"}}}}));
  ASSERT_EQ(edits.size(), 1u);
  // An é takes two bytes but counts as one character. The second é gains the mark, so the range is
  // 1 to 2; in bytes it would be 2 to 4.
  EXPECT_EQ(edits[0], (MarkEdit{Op::Mark, MarkKey::InlineCode, 1, 2, true}));
}

}  // namespace
}  // namespace kelmo
