// Full-text search and backlinks on a real workspace: what is found, how it ranks, the snippets,
// and that the index follows edits, other processes' saves and merged updates.

#include <gtest/gtest.h>

#include "kelmo/model/block_input.h"
#include "kelmo/model/unicode.h"
#include "workspace_support.h"
#include "zuvo/encoding.h"

namespace kelmo {
namespace {

using testing::WorkspaceFixture;

BlockInput block(std::string kind, std::string text) {
  BlockInput b;
  b.kind = std::move(kind);
  b.text = std::move(text);
  return b;
}

struct TextSearchTest : WorkspaceFixture {
  // A page titled `title` whose body holds `body` after its title block.
  PageView make(const std::string& title, std::vector<BlockInput> body) {
    PageView page = ws.create_page(title).value();
    std::vector<BlockInput> all{block_view_as_input(page.blocks.at(0))};
    for (auto& b : body) all.push_back(std::move(b));
    auto r = ws.update_page_blocks({page.id, all, std::nullopt});
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
  std::vector<std::string> found(std::string_view query) {
    std::vector<std::string> titles;
    for (const auto& r : ws.search_text(query)) titles.push_back(r.page.title);
    return titles;
  }
};

TEST_F(TextSearchTest, WhatIsFoundAndWhatIsNot) {
  make("Garden", {block("paragraph", "Tomatoes need sun.\nWater them at dawn.")});
  make("Caf\xC3\xA9 notes", {block("bulleted_list_item", "\xC3\x89spresso first"),
                             block("quote", "Then the croissant")});
  make("Travel", {block("heading_2", "ISTANBUL in spring"), block("todo", "pack the maps")});
  BlockInput marked = block("paragraph", "");
  marked.rich_text = {{"run ", {}}, {"make check", {{"inline_code", {}, {}, {}}}}};
  make("Build", {marked});
  const PageView removed = make("Old", {block("paragraph", "a forgotten secret")});
  ASSERT_TRUE(ws.delete_page(removed.id));

  struct Case {
    const char* query;
    std::vector<std::string> titles;
  };
  for (const Case& c : {
           Case{"dawn", {"Garden"}},        // a later line of a block
           Case{"WATER dawn", {"Garden"}},  // case, several words in one block
           Case{"sun dawn tomatoes", {"Garden"}},
           Case{"\xC3\xA9SPRESSO croissant",
                {"Caf\xC3\xA9 notes"}},                      // accents lower-case, two blocks
           Case{"caf\xC3\xA9 then", {"Caf\xC3\xA9 notes"}},  // a title word and a block word
           Case{"cafe", {}},                                 // no accent folding
           Case{"istanbul maps", {"Travel"}},
           Case{"make check", {"Build"}},  // text carrying marks
           Case{"secret", {}},             // deleted pages are gone
           Case{"sun croissant", {}},      // words must share a page
           Case{"   ", {}},
           Case{"zzz", {}},
       }) {
    EXPECT_EQ(found(c.query), c.titles) << c.query;
  }
}

TEST_F(TextSearchTest, RankingSnippetsAndLimit) {
  make("Alpha", {block("paragraph", "nothing here")});
  make("Beta", {block("paragraph", "one kiwi"), block("paragraph", "two kiwi"),
                block("paragraph", "three kiwi"), block("paragraph", "four kiwi")});
  make("Gamma", {block("paragraph", "a kiwi")});
  make("Kiwi farm", {block("paragraph", "orchards")});

  auto results = ws.search_text("kiwi");
  ASSERT_EQ(results.size(), 3u);
  // A title match first, then more matching blocks.
  EXPECT_EQ(results[0].page.title, "Kiwi farm");
  EXPECT_EQ(results[0].title_match, (SearchMatchRange{0, 4}));
  EXPECT_EQ(results[1].page.title, "Beta");
  EXPECT_EQ(results[1].matching_blocks, 4u);
  ASSERT_EQ(results[1].blocks.size(), 3u);  // at most three shown
  EXPECT_EQ(results[1].blocks[0].snippet, "one kiwi");
  EXPECT_EQ(results[1].blocks[0].match, (SearchMatchRange{4, 8}));
  EXPECT_EQ(results[1].blocks[2].snippet, "three kiwi");
  EXPECT_FALSE(results[1].title_match);
  EXPECT_EQ(results[2].page.title, "Gamma");
  EXPECT_EQ(ws.search_text("kiwi", 1).size(), 1u);
  EXPECT_EQ(ws.search_text("kiwi", 0).size(), 1u);

  // A long block is cut around its match; the range counts the snippet's characters.
  std::string long_text(200, 'x');
  long_text.replace(150, 5, "melon");
  make("Long", {block("paragraph", long_text)});
  auto cut = ws.search_text("MELON");
  ASSERT_EQ(cut.size(), 1u);
  const TextSearchBlock& shown = cut[0].blocks.at(0);
  EXPECT_EQ(shown.snippet.rfind("\xE2\x80\xA6", 0), 0u);  // cut before
  EXPECT_EQ(shown.match, (SearchMatchRange{31, 36}));     // "…" and 30 characters before it
  EXPECT_EQ(char_count(shown.snippet), 81u);              // "…" and the last 80 characters
}

TEST_F(TextSearchTest, PageLinksAndBacklinks) {
  const PageView target = make("Reading list", {});
  BlockInput link = block("page_link", "Reading list");
  make("Books", {link});
  BlockInput mark = block("paragraph", "");
  mark.rich_text = {{"see ", {}}, {"my list", {{"page_link", target.id, {}, {}}}}};
  const PageView mentions = make("Mentions", {mark});

  auto links = ws.backlinks(target.id);
  ASSERT_TRUE(links) << links.error();
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].page.title, "Books");
  EXPECT_EQ((*links)[0].via, "page_link");
  EXPECT_EQ((*links)[0].snippet, "Reading list");
  EXPECT_EQ((*links)[1].page.title, "Mentions");
  EXPECT_EQ((*links)[1].via, "mark");
  EXPECT_EQ((*links)[1].snippet, "see my list");
  EXPECT_EQ(found("reading"), (std::vector<std::string>{"Reading list", "Books"}));

  // Renamed: the link block shows, and is found by, the new title; the links stay.
  BlockInput title = block_view_as_input(ws.get_page(target.id)->blocks.at(0));
  title.text = "Shelf";
  title.rich_text.clear();
  auto r = ws.update_page({target.id, {UpdateBlockMutation{title}}, std::nullopt});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->title, "Shelf");
  EXPECT_EQ(found("shelf"), (std::vector<std::string>{"Shelf", "Books"}));
  EXPECT_EQ(ws.backlinks(target.id)->size(), 2u);

  // The linking page deleted: its links are gone with it.
  ASSERT_TRUE(ws.delete_page(mentions.id));
  links = ws.backlinks(target.id);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].page.title, "Books");

  auto unknown = ws.backlinks("no-such-page");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), KelmoErrorKind::PageNotFound);
}

TEST_F(TextSearchTest, FollowsEditsOtherProcessesAndMerges) {
  const PageView page = make("Diary", {block("paragraph", "monday")});
  EXPECT_TRUE(found("tuesday").empty());
  make("Other", {block("paragraph", "unrelated")});

  // An edit of one page reads that page again, not the workspace.
  auto view = ws.get_page(page.id).value();
  std::vector<BlockInput> inputs;
  for (const auto& b : view.blocks) inputs.push_back(block_view_as_input(b));
  inputs.back().text = "tuesday";
  inputs.back().rich_text.clear();
  ASSERT_TRUE(ws.update_page_blocks({page.id, inputs, std::nullopt}));
  EXPECT_EQ(found("tuesday"), (std::vector<std::string>{"Diary"}));
  EXPECT_TRUE(found("monday").empty());

  // Another process saves: the refresh merges it and the search sees it.
  {
    KelmoWorkspace other = testing::open_workspace(tmp.path());
    auto page_there = other.get_page(page.id).value();
    std::vector<BlockInput> theirs;
    for (const auto& b : page_there.blocks) theirs.push_back(block_view_as_input(b));
    theirs.push_back(block("paragraph", "wednesday"));
    ASSERT_TRUE(other.update_page_blocks({page.id, theirs, std::nullopt}));
    ASSERT_TRUE(other.create_page("Thursday"));
  }
  ASSERT_TRUE(ws.refresh_from_disk());
  EXPECT_EQ(found("wednesday"), (std::vector<std::string>{"Diary"}));
  EXPECT_EQ(found("thursday"), (std::vector<std::string>{"Thursday"}));

  // Updates merged from another replica (as a sync brings them).
  testing::TempDir remote_dir;
  KelmoWorkspace remote = testing::open_workspace(remote_dir.path());
  auto history = zuvo::export_doc(ws.doc(), zuvo::ExportMode::updates({})).value();
  ASSERT_TRUE(remote.import_reconciled(history));
  const zuvo::VersionVector before = remote.doc().oplog_vv();
  auto remote_page = remote.get_page(page.id).value();
  std::vector<BlockInput> remote_inputs;
  for (const auto& b : remote_page.blocks) remote_inputs.push_back(block_view_as_input(b));
  remote_inputs.push_back(block("paragraph", "friday"));
  ASSERT_TRUE(remote.update_page_blocks({page.id, remote_inputs, std::nullopt}));
  auto delta = zuvo::export_doc(remote.doc(), zuvo::ExportMode::updates(before)).value();
  ASSERT_TRUE(ws.import_reconciled(delta));
  EXPECT_EQ(found("friday"), (std::vector<std::string>{"Diary"}));
}

}  // namespace
}  // namespace kelmo
