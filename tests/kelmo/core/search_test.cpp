#include <gtest/gtest.h>

#include "workspace_support.h"

namespace kelmo {
namespace {

using testing::WorkspaceFixture;

struct SearchTest : WorkspaceFixture {
  // A page whose body is the given blocks (kind, text) after its title block.
  std::string add(const std::string& title,
                  std::vector<std::pair<std::string, std::string>> body = {}) {
    auto page = ws.create_page(title).value();
    std::vector<BlockInput> inputs;
    BlockInput t;
    t.id = page.blocks[0].id;
    t.kind = "title";
    inputs.push_back(t);
    for (auto& [kind, text] : body) {
      BlockInput b;
      b.kind = kind;
      b.text = text;
      inputs.push_back(b);
    }
    EXPECT_TRUE(ws.update_page_blocks({page.id, inputs, std::nullopt}));
    return page.id;
  }
  std::vector<std::string> found(std::string_view q, std::optional<std::size_t> limit = {}) {
    std::vector<std::string> out;
    for (const auto& r : ws.search_pages(q, limit)) out.push_back(r.title);
    return out;
  }
};

TEST_F(SearchTest, RanksTitleStartThenTitleThenBody) {
  add("Body only", {{"paragraph", "about the garden"}});
  add("My garden");
  add("Garden tools");
  add("Unrelated", {{"paragraph", "Garden at the start"}});
  EXPECT_EQ(found("GARDEN"),
            (std::vector<std::string>{"Garden tools", "My garden", "Unrelated", "Body only"}));
}

TEST_F(SearchTest, MatchRangesCountCharacters) {
  add("Über café notes", {{"paragraph", "  \n  résumé CAFÉ  \nsecond"}});
  auto results = ws.search_pages("café");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title_match, (SearchMatchRange{5, 9}));
  EXPECT_EQ(results[0].body_first_line, "résumé CAFÉ");
  EXPECT_EQ(results[0].body_match, (SearchMatchRange{7, 11}));
}

TEST_F(SearchTest, BodyLineSkipsDividersAndBlankBlocksButNotLaterLines) {
  add("A", {{"divider", ""}, {"paragraph", ""}, {"quote", "first words\nhidden needle"}});
  EXPECT_TRUE(found("needle").empty());
  auto results = ws.search_pages("first");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body_first_line, "first words");
  EXPECT_EQ(results[0].body_match, (SearchMatchRange{0, 5}));
}

TEST_F(SearchTest, BlankQueryListsRecentPagesWithinLimits) {
  for (int i = 0; i < 40; ++i) ws.create_page("P" + std::to_string(i)).value();
  auto all = ws.search_pages("   ");
  ASSERT_EQ(all.size(), 32u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].updated_at, all[i].updated_at);
  EXPECT_FALSE(all[0].title_match);
  EXPECT_EQ(ws.search_pages("", 0).size(), 1u);
  EXPECT_EQ(ws.search_pages("", 500).size(), 41u);
}

TEST_F(SearchTest, PageLinksResolveByTitleIgnoringCase) {
  auto existing = ws.create_page("Groceries").value();
  EXPECT_EQ(ws.resolve_page_link("  gROCERIES ").value().id, existing.id);
  auto untitled = ws.resolve_page_link("   ").value();
  EXPECT_EQ(untitled.title, "Untitled");
  EXPECT_EQ(ws.resolve_page_link("").value().id, untitled.id);

  // Two pages with one title: the smaller id wins.
  auto pages = ws.pages();
  ASSERT_TRUE(insert_page_with_id(pages, "zzz", "Twin"));
  ASSERT_TRUE(insert_page_with_id(pages, "aaa", "Twin"));
  EXPECT_EQ(ws.resolve_page_link("twin").value().id, "aaa");
}

// What search and the page list read of each page is kept between requests; every way the pages
// can change must show in the next answer.
TEST_F(SearchTest, RepeatedSearchesAndListsSeeEveryChange) {
  const std::string id = add("Alpha", {{"paragraph", "first words"}});
  auto titles = [&] {
    std::vector<std::string> out;
    const auto pages = ws.list_pages().value();
    for (const auto& p : pages) out.push_back(p.title);
    return out;
  };
  EXPECT_EQ(found("alpha"), (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Index", "Alpha"}));

  // Through the document's handles, without the workspace's edit commands (the title block
  // too, or the next import would repair the title back).
  const auto ordered = collect_ordered_blocks(blocks(page(id)).value()).value();
  auto title_text = existing_block_text(ordered[0].block);
  ASSERT_TRUE(title_text && replace_text_minimal(*title_text, "Beta"));
  ASSERT_TRUE(page(id).insert("title", "Beta"));
  EXPECT_EQ(found("alpha"), std::vector<std::string>{});
  EXPECT_EQ(found("beta"), (std::vector<std::string>{"Beta"}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Index", "Beta"}));
  auto body = existing_block_text(ordered[1].block);
  ASSERT_TRUE(body && body->insert(0, "new "));
  EXPECT_EQ(ws.search_pages("new first").at(0).body_first_line, "new first words");

  // From another process, through the file.
  auto other = testing::open_workspace(tmp.path());
  ASSERT_TRUE(ws.save_unlocked());
  ASSERT_TRUE(other.refresh_from_disk());
  ASSERT_TRUE(other.create_page("Gamma"));
  ASSERT_TRUE(ws.refresh_from_disk());
  EXPECT_EQ(found("gamma"), (std::vector<std::string>{"Gamma"}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Index", "Beta", "Gamma"}));

  ASSERT_TRUE(ws.delete_page(id));
  EXPECT_EQ(found("beta"), std::vector<std::string>{});
  EXPECT_EQ(titles(), (std::vector<std::string>{"Index", "Gamma"}));
}

TEST_F(SearchTest, BrokenPagesAreLeftOut) {
  add("Visible");
  auto pages = ws.pages();
  auto broken = insert_page_with_id(pages, "broken", "Visible too").value();
  auto list = blocks(broken).value();
  auto bad = list.push_container(zuvo::ZuvoMap::new_detached()).value();
  bad.insert("type", "paragraph").value();
  // A block without id that arrived after the open's repairs cannot be rendered. The title
  // and paragraph come first in the list, so the search reaches the broken block only because
  // both are blank.
  list.delete_(1, 1).value();
  list.delete_(0, 1).value();
  EXPECT_EQ(found("visible"), (std::vector<std::string>{"Visible"}));
}

}  // namespace
}  // namespace kelmo
