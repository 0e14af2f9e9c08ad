/*
 * Feeds hand-built block data through the renderer and checks the view that callers see, then
 * checks the helpers that compare such a view with a block input. Rendering takes a title lookup,
 * which here knows the single page "p1"; other ids exercise the fallback to stored titles. The
 * comparison tests rely on the same normal forms, such as "body" for "paragraph" and a missing
 * level for 0.
 */
#include "kelmo/model/block_render.h"

#include <gtest/gtest.h>

#include <map>

#include "kelmo/model/block_input.h"
#include "kelmo/model/page_edits.h"

namespace kelmo {
namespace {

using nlohmann::json;

// The transparent comparator std::less<> lets find take the string_view directly, without building
// a std::string.
const std::map<std::string, std::string, std::less<>> kTitles{{"p1", "Live One"}};
const TitleLookup kLookup = [](std::string_view id) -> std::optional<std::string> {
  auto it = kTitles.find(id);
  if (it == kTitles.end()) return std::nullopt;
  return it->second;
};

BlockView render(const BlockData& data) {
  auto v = render_block_view(data, kLookup);
  EXPECT_TRUE(v) << v.error().message();
  // On failure the expectation above has already recorded the error; an empty view lets the
  // calling test carry on with its remaining checks.
  return v ? *v : BlockView{};
}

// Two stored names are mapped to others, "body" to "paragraph" and "link" to "page_link". An
// unfamiliar name such as "Title" passes through with its case kept, and a missing type shows as
// "unknown".
TEST(BlockRender, KindNames) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"body", "paragraph"}, {"link", "page_link"},  {"heading_2", "heading_2"},
      {"Title", "Title"},    {"callout", "callout"}, {std::nullopt, "unknown"},
  };
  for (const auto& [type, kind] : cases) {
    BlockData d{.id = "b", .type = type};
    EXPECT_EQ(render(d).kind, kind);
  }
}

// Stored levels are signed 64-bit while shown ones are unsigned 32-bit. On the list kinds a
// missing, negative or too large value shows as 0: 4294967295 still fits, 4294967296 does not. A
// paragraph shows no level even when one is stored.
TEST(BlockRender, ListLevelsOnlyOnListKinds) {
  const std::tuple<const char*, std::optional<std::int64_t>, std::optional<std::uint32_t>> cases[] =
      {
          {"bulleted_list_item", 3, 3u},
          {"numbered_list_item", std::nullopt, 0u},
          {"todo", -1, 0u},
          {"todo", 4294967296, 0u},
          {"todo", 4294967295, 4294967295u},
          {"paragraph", 2, std::nullopt},
      };
  for (const auto& [type, stored, shown] : cases) {
    BlockData d{.id = "b", .type = type, .list_level = stored};
    EXPECT_EQ(render(d).list_level, shown) << type;
  }
}

// The text of a page link is picked in order: the live title from the lookup, then the stored
// title, then the block's own runs. The runs say "ignored" and surface in the last step, once both
// titles are gone.
TEST(BlockRender, PageLinkBlocksShowTheLiveTitleElseTheStoredOne) {
  BlockData d{.id = "b",
              .type = "page_link",
              .target_page_id = "p1",
              .target_title = "Stale",
              .runs = {{"ignored", json::object()}}};
  BlockView v = render(d);
  EXPECT_EQ(v.target_title, "Live One");
  EXPECT_EQ(v.text, "Live One");

  d.target_page_id = "deleted";
  v = render(d);
  EXPECT_EQ(v.target_title, "Stale");
  EXPECT_EQ(v.text, "Stale");

  d.target_title.reset();
  EXPECT_EQ(render(d).text, "ignored");
}

// Marks the view does not know, here "bold", are dropped. A page link may be stored as a bare id,
// whose title comes from the lookup, or as an object carrying its own title, used for "gone"
// because the lookup has no such page. A value of the wrong type, such as href 5, keeps the mark
// but leaves its fields empty.
TEST(BlockRender, SpansShowOnlyTheWorkspaceMarksSorted) {
  BlockData d{.id = "b", .type = "paragraph", .checked = true};
  d.runs = {
      {"a", json{{"bold", true}, {"inline_code", true}, {"href", "u"}}},
      {"b", json{{"page_link", "p1"}}},
      {"c", json{{"page_link", {{"target_page_id", "gone"}, {"target_title", "Gone"}}}}},
      {"d", json{{"href", 5}, {"page_link", json::array()}}},
  };
  BlockView v = render(d);
  EXPECT_EQ(v.text, "abcd");
  EXPECT_EQ(v.checked, true);
  ASSERT_EQ(v.rich_text.size(), 4u);
  EXPECT_EQ(v.rich_text[0].marks, (std::vector<InlineMarkView>{
                                      {"href", std::nullopt, std::nullopt, "u"},
                                      {"inline_code", std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(v.rich_text[1].marks,
            (std::vector<InlineMarkView>{{"page_link", "p1", "Live One", std::nullopt}}));
  EXPECT_EQ(v.rich_text[2].marks,
            (std::vector<InlineMarkView>{{"page_link", "gone", "Gone", std::nullopt}}));
  EXPECT_EQ(v.rich_text[3].marks,
            (std::vector<InlineMarkView>{{"href", std::nullopt, std::nullopt, std::nullopt},
                                         {"page_link", std::nullopt, std::nullopt, std::nullopt}}));
}

TEST(BlockRender, MissingIdIsAnInvalidShape) {
  auto v = render_block_view(BlockData{.type = "paragraph"}, kLookup);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "invalid Kelmo CRDT shape: block missing id");
}

// With rich text present the plain text is ignored, and the block text is the spans joined: "ri"
// and "ch" give "rich". Without it, the plain text becomes a single span with no marks.
TEST(BlockInputHelpers, RichTextWinsOverPlainText) {
  BlockInput plain{.kind = "paragraph", .text = "plain"};
  EXPECT_EQ(rich_text_from_input(plain), (std::vector<RichTextSpanInput>{{"plain", {}}}));
  EXPECT_EQ(block_text_from_input(plain), "plain");

  BlockInput both = plain;
  both.rich_text = {{"ri", {}}, {"ch", {{"inline_code"}}}};
  EXPECT_EQ(block_text_from_input(both), "rich");
  EXPECT_EQ(rich_text_from_input(both), both.rich_text);
}

TEST(BlockInputMatchesView, DetectsEveryVisibleDifference) {
  BlockView todo{.id = "t",
                 .kind = "todo",
                 .text = "x",
                 .list_level = 0u,
                 .rich_text = {{"x", {}}},
                 .checked = false};
  EXPECT_TRUE(block_input_matches_view(todo, block_view_as_input(todo)));
  // The input leaves out the level and the checked flag, which count as 0 and false and so equal
  // the view's values.
  EXPECT_TRUE(block_input_matches_view(todo, BlockInput{.kind = "todo", .text = "x"}));
  EXPECT_FALSE(block_input_matches_view(todo, BlockInput{.kind = "todo", .text = "y"}));
  EXPECT_FALSE(
      block_input_matches_view(todo, BlockInput{.kind = "todo", .text = "x", .checked = true}));
  EXPECT_FALSE(
      block_input_matches_view(todo, BlockInput{.kind = "todo", .text = "x", .list_level = 1}));
  EXPECT_FALSE(block_input_matches_view(todo, BlockInput{.kind = "paragraph", .text = "x"}));
  // The text is the same "x" as in the view, so the mark alone makes the difference.
  BlockInput marked{.kind = "todo", .rich_text = {{"x", {{"inline_code"}}}}};
  EXPECT_FALSE(block_input_matches_view(todo, marked));

  BlockView para{.id = "p", .kind = "paragraph", .text = "", .checked = true};
  EXPECT_FALSE(block_input_matches_view(para, BlockInput{.kind = "body"}));  // stray "checked"
  para.checked.reset();
  EXPECT_TRUE(block_input_matches_view(para, BlockInput{.kind = "body"}));

  BlockView link{.id = "l",
                 .kind = "page_link",
                 .text = "Home",
                 .target_page_id = "h",
                 .target_title = "Home"};
  // With a target id given, the text stands for the title and is compared after trimming, so "
  // Home " equals "Home".
  EXPECT_TRUE(block_input_matches_view(
      link, BlockInput{.kind = "link", .text = " Home ", .target_page_id = "h"}));
  EXPECT_TRUE(block_input_matches_view(
      link, BlockInput{.kind = "page_link", .target_page_id = "h", .target_title = "Home"}));
  EXPECT_FALSE(block_input_matches_view(
      link, BlockInput{.kind = "page_link", .text = "Home"}));  // would resolve by title
}

}  // namespace
}  // namespace kelmo
