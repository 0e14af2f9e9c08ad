/*
 * Tests how stored page fields become summaries, views and titles, and how page links are valued
 * and looked up. A summary without an id or title is an error, while other gaps get defaults.
 * Links are checked in both forms, a bare id and an object holding id and title.
 */
#include <gtest/gtest.h>

#include "kelmo/model/page_links.h"
#include "kelmo/model/page_view.h"
#include "kelmo/model/revision.h"

namespace kelmo {
namespace {

using nlohmann::json;

TEST(PageSummary, DefaultsAndShapeErrors) {
  auto s = page_summary({.id = "p", .title = "T"});
  ASSERT_TRUE(s);
  // The slug default is a fixed word; it is not derived from the title T.
  EXPECT_EQ(*s, (PageSummary{"p", "T", "untitled", ""}));

  auto no_id = page_summary({.title = "T"});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "invalid Kelmo CRDT shape: page missing id");
  auto no_title = page_summary({.id = "p"});
  ASSERT_FALSE(no_title);
  EXPECT_EQ(no_title.error().message(), "invalid Kelmo CRDT shape: page missing title");
}

TEST(PageView, CarriesTheRevisionOfItsBlocks) {
  std::vector<BlockView> blocks{{.id = "t", .kind = "title", .text = "T"}};
  auto v = page_view({.id = "p", .title = "T", .slug = "t", .updated_at = "u"}, blocks);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->created_at, "");
  EXPECT_EQ(v->revision, *revision_for_blocks(blocks));
  EXPECT_EQ(v->blocks, blocks);
}

TEST(PageTitleFromBlocks, PrefersTheTitleBlock) {
  EXPECT_EQ(page_title_from_blocks("  Index (old) ", "x").title, "Index (old)");
  EXPECT_EQ(page_title_from_blocks("  Index (old) ", "x").slug, "index-old");
  EXPECT_EQ(page_title_from_blocks(std::nullopt, "Kept").title, "Kept");
  // A blank title block still wins over the kept title and gives Untitled; the second argument is
  // used when there is no title block.
  EXPECT_EQ(page_title_from_blocks(" ", "Kept").title, "Untitled");
  EXPECT_EQ(page_title_from_blocks(std::nullopt, std::nullopt).slug, "untitled");
}

TEST(PageLinks, TargetsAndRanges) {
  EXPECT_EQ(unresolved_page_link_value("p", "Old").dump(),
            R"({"target_page_id":"p","target_title":"Old"})");
  EXPECT_EQ(page_link_target(json("p")), "p");
  EXPECT_EQ(page_link_target(unresolved_page_link_value("q", "Q")), "q");
  EXPECT_EQ(page_link_target(json(3)), std::nullopt);

  const std::vector<AttributedRun> runs{
      {"\xC3\xA9x", json{{"page_link", "gone"}}},
      {"y", json{{"page_link", "other"}}},
      {"zz", json{{"page_link", unresolved_page_link_value("gone", "G")}}},
  };
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  // éx covers characters 0 and 1 although it has three bytes, y is character 2, and zz spans 3 to
  // 5. Both link forms match gone.
  EXPECT_EQ(page_link_ranges_to(runs, "gone"), (Ranges{{0, 2}, {3, 5}}));
}

TEST(PageLinks, TitleLookupIgnoresCaseOnly) {
  const std::vector<std::optional<std::string>> titles{std::nullopt, "Untitled", "Caf\xC3\x89",
                                                       " Home", "home"};
  // A blank name becomes Untitled, which finds index 1; the page without a title is passed over.
  EXPECT_EQ(find_page_by_title(titles, page_link_name("   ")), 1u);
  EXPECT_EQ(find_page_by_title(titles, page_link_name("caf\xC3\xA9")), 2u);
  EXPECT_EQ(find_page_by_title(titles, page_link_name(" HOME ")), 4u);  // stored titles untrimmed
  EXPECT_EQ(find_page_by_title(titles, page_link_name("cafe")), std::nullopt);
}

}  // namespace
}  // namespace kelmo
