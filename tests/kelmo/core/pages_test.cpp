/*
 * Covers the workspace operations around whole pages: viewing, listing, creating, deleting,
 * revisions, and the settings that go with them. Tests mostly act through the public calls and
 * read the result back, but some write directly into the document to produce states those calls
 * would not create. A new workspace already holds one page, the index, which is why lists contain
 * it and counts include it.
 */
#include <gtest/gtest.h>

#include "kelmo/model/block_input.h"
#include "workspace_support.h"

namespace kelmo {
namespace {

using testing::WorkspaceFixture;
using PagesTest = WorkspaceFixture;

// Titles keep the order of the list they come from, so a comparison checks sorting as well as
// content.
std::vector<std::string> titles(const std::vector<PageSummary>& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages) out.push_back(p.title);
  return out;
}

TEST_F(PagesTest, ViewFallsBackToTheIndexPage) {
  // No request and an unknown id are treated alike: both succeed and show the index page, unlike
  // get_page, which fails on an unknown id.
  for (const std::optional<std::string>& requested :
       {std::optional<std::string>(), std::optional<std::string>("no-such-page")}) {
    auto view = ws.view(requested).value();
    EXPECT_EQ(view.workspace_id, "default");
    EXPECT_EQ(view.index_page_id, "index");
    EXPECT_EQ(view.current_page.id, "index");
    EXPECT_EQ(view.current_page.blocks.size(), 2u);
  }
  auto created = ws.create_page("Notes").value();
  EXPECT_EQ(ws.view(created.id).value().current_page.id, created.id);
}

TEST_F(PagesTest, ListPutsTheIndexFirstAndSortsTitlesIgnoringCase) {
  // A plain byte comparison would put Cherry before apricot, since capitals sort ahead of small
  // letters. Index leads although Apple comes before it in the alphabet.
  for (const char* t : {"banana", "Apple", "apricot", "Cherry"}) ASSERT_TRUE(ws.create_page(t));
  EXPECT_EQ(titles(ws.list_pages().value()),
            (std::vector<std::string>{"Index", "Apple", "apricot", "banana", "Cherry"}));
}

TEST_F(PagesTest, RecentPagesKeepsTheSixteenMostRecentlyUpdated) {
  // Twenty new pages and the index make 21 candidates, so five must be dropped, the index among
  // them.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ws.create_page("P" + std::to_string(i)));
  auto recent = ws.recent_pages().value();
  ASSERT_EQ(recent.size(), 16u);
  for (std::size_t i = 1; i < recent.size(); ++i) {
    // Equal timestamps are allowed, because pages made in quick succession may share one.
    EXPECT_GE(recent[i - 1].updated_at, recent[i].updated_at);
  }
  for (const auto& p : recent) EXPECT_NE(p.title, "Index") << "the 1970 index page is oldest";
}

TEST_F(PagesTest, CreatePageCleansTheTitle) {
  struct Case {
    std::optional<std::string> given;
    std::string title;
    std::string slug;
  };
  // A missing title and a blank one both become "Untitled". In the third case the outer spaces go,
  // and the slug is lower-cased with other characters turned into hyphens: ü gives a single hyphen
  // although it takes two bytes in UTF-8, and the final exclamation mark leaves none behind.
  for (const Case& c : {Case{std::nullopt, "Untitled", "untitled"},
                        Case{"   ", "Untitled", "untitled"},
                        Case{"  Trip to Zürich! ", "Trip to Zürich!", "trip-to-z-rich"}}) {
    auto page = ws.create_page(c.given).value();
    EXPECT_EQ(page.title, c.title);
    EXPECT_EQ(page.slug, c.slug);
    ASSERT_EQ(page.blocks.size(), 2u);
    EXPECT_EQ(page.blocks[0].kind, "title");
    EXPECT_EQ(page.blocks[0].text, c.title);
    EXPECT_EQ(page.blocks[1].kind, "paragraph");
    EXPECT_EQ(page.blocks[1].text, "");
    EXPECT_EQ(page.created_at, page.updated_at);
    // 36 is the length of a UUID written with its hyphens.
    EXPECT_EQ(page.id.size(), 36u);
  }
}

TEST_F(PagesTest, RevisionIsStableAcrossReadsAndFollowsEveryCharacter) {
  auto before = ws.get_page("index").value();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(before.revision.rfind("sha256:", 0), 0u);
  EXPECT_EQ(before.revision.size(), 7u + 64u);
  EXPECT_EQ(ws.get_page("index").value().revision, before.revision);
  EXPECT_EQ(ws.page_revision(page("index")).value(), before.revision);

  // One character is inserted directly into the body's text, past the edit calls and without a
  // save. The revision still changes, so it follows the current content and is not a value stored
  // by the last edit.
  auto body = collect_ordered_blocks(blocks(*ws.page_map("index")).value()).value()[1].block;
  block_text(body).value().insert(0, "x").value();
  EXPECT_NE(ws.get_page("index").value().revision, before.revision);
}

TEST_F(PagesTest, DeletingAPageFreezesLinksToIt) {
  auto target = ws.create_page("Target").value();
  auto source = ws.create_page("Source").value();
  // A page-link block and a page-link mark inside a paragraph, both pointing at Target.
  BlockInput link_block{std::nullopt, "page_link", "", std::nullopt, {}, std::nullopt,
                        target.id, std::nullopt};
  BlockInput paragraph{std::nullopt, "paragraph", "", std::nullopt,
                       {{"see ", {}}, {"Target", {{"page_link", target.id, std::nullopt,
                                                    std::nullopt}}}},
                       std::nullopt, std::nullopt, std::nullopt};
  // The title comes first, so the link block is at index 1 and the marked paragraph at index 2 in
  // the checks below.
  auto blocks_in = std::vector<BlockInput>{block_view_as_input(source.blocks[0]), link_block,
                                           paragraph};
  auto edited = ws.update_page_blocks({source.id, blocks_in, std::nullopt}).value();
  ASSERT_EQ(edited.blocks.size(), 3u);
  EXPECT_EQ(edited.blocks[1].target_title, "Target");

  // Rename the target so that the frozen title is the one it had when deleted.
  auto renamed = target.blocks;
  auto title_input = block_view_as_input(renamed[0]);
  title_input.rich_text = {{"Renamed", {}}};
  // The links are not edited here, yet they must end up with this later name and not the one they
  // were made with.
  ASSERT_TRUE(ws.update_page({target.id, {UpdateBlockMutation{title_input}}, std::nullopt}));
  ASSERT_TRUE(ws.delete_page(target.id));
  EXPECT_EQ(ws.get_page(target.id).error().kind(), KelmoErrorKind::PageNotFound);

  auto after = ws.get_page(source.id).value();
  // The id is kept even though it no longer opens a page; the title is now held by the link
  // itself, since there is no page left to read it from.
  EXPECT_EQ(after.blocks[1].target_page_id, target.id);
  EXPECT_EQ(after.blocks[1].target_title, "Renamed");
  EXPECT_EQ(after.blocks[1].text, "Renamed");
  ASSERT_EQ(after.blocks[2].rich_text.size(), 2u);
  // The mark sits on the second span, after the plain "see ". The size check above guards the
  // index.
  const auto& mark = after.blocks[2].rich_text[1].marks.at(0);
  EXPECT_EQ(mark.kind, "page_link");
  EXPECT_EQ(mark.target_page_id, target.id);
  EXPECT_EQ(mark.target_title, "Renamed");
}

TEST_F(PagesTest, DeletingTheIndexOrAnUnknownPageFails) {
  EXPECT_EQ(ws.delete_page("index").error().kind(), KelmoErrorKind::CannotDeleteIndexPage);
  EXPECT_EQ(ws.delete_page("nope").error().kind(), KelmoErrorKind::PageNotFound);
}

TEST_F(PagesTest, PagesWithoutIdOrTitleAreHiddenFromListsButFailOnRead) {
  // Written into the page map by hand: one entry is a map with an id but no title, the other is a
  // plain number. Lists skip both, so one damaged entry cannot hide the good pages. Reading them
  // tells them apart: the incomplete map is an invalid shape, the number counts as no page at all.
  auto all = ws.pages();
  auto broken = all.insert_container("broken", zuvo::ZuvoMap::new_detached()).value();
  broken.insert("id", "broken").value();
  all.insert("not-a-map", 5).value();
  EXPECT_EQ(titles(ws.list_pages().value()), (std::vector<std::string>{"Index"}));
  auto err = ws.get_page("broken").error();
  EXPECT_EQ(err.kind(), KelmoErrorKind::InvalidShape);
  EXPECT_EQ(err.text(), "page missing title");
  EXPECT_EQ(ws.get_page("not-a-map").error().kind(), KelmoErrorKind::PageNotFound);
}

TEST_F(PagesTest, ChangingServerUrlOrPasswordResetsTheCheckpoint) {
  ASSERT_TRUE(ws.update_settings({"https://a.example", "pw", std::nullopt}));
  // A checkpoint is put in place by hand, so the test can see whether a settings change keeps or
  // clears it without a sync taking place.
  ws.sync_state() = SyncState{"https://a.example", "default", zuvo::VersionVector{{7, 3}}};
  ASSERT_TRUE(ws.save_sync_state());
  const std::string saved = testing::read_file(tmp / "sync-state.json");

  // The trailing slash is dropped before comparing, so this counts as no change: the checkpoint
  // stays and its file keeps the same bytes.
  ASSERT_TRUE(ws.update_settings({"https://a.example/", "pw", std::nullopt}));
  EXPECT_TRUE(ws.sync_state().server_version) << "same URL after normalisation";
  EXPECT_EQ(testing::read_file(tmp / "sync-state.json"), saved);

  // Changing the password alone is enough to clear the checkpoint, both in memory and on disk,
  // where the three fields are written as null.
  ASSERT_TRUE(ws.update_settings({"https://a.example", "other", std::nullopt}));
  EXPECT_TRUE(ws.sync_state().empty());
  EXPECT_EQ(testing::read_file(tmp / "sync-state.json"),
            "{\n  \"server_url\": null,\n  \"workspace_id\": null,\n  \"server_version\": null\n}");
}

TEST_F(PagesTest, LastViewedPageMustExist) {
  // An unknown page is not an error: the call succeeds and stores no page. The id is trimmed
  // before the lookup, so " index " is accepted, and passing nothing clears the value set just
  // before.
  EXPECT_EQ(ws.update_last_viewed_page_id("ghost").value().last_viewed_page_id, std::nullopt);
  EXPECT_EQ(ws.update_last_viewed_page_id(" index ").value().last_viewed_page_id, "index");
  EXPECT_EQ(ws.update_last_viewed_page_id(std::nullopt).value().last_viewed_page_id,
            std::nullopt);
}

}  // namespace
}  // namespace kelmo
