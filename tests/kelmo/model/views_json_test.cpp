/*
 * Pins the JSON text of the view types. Ordered output keeps field order and writes unset values
 * as null, and the directly built sorted form must hold the same data. Another writer pieces the
 * sorted workspace text together and keeps summary texts between calls in a SummaryTexts, so its
 * test reuses one such object while the workspace changes.
 */
#include <gtest/gtest.h>

#include "kelmo/model/json_util.h"
#include "kelmo/model/views.h"

namespace kelmo {
namespace {

using oj = nlohmann::ordered_json;

BlockView link_block() {
  BlockView b;
  b.id = "b1";
  b.kind = "paragraph";
  b.text = "see x";
  // The block's own optional fields stay unset, so the expected text shows them as nulls beside a
  // filled mark.
  b.rich_text = {{"see ", {}}, {"x", {{"page_link", "p2", "Two", std::nullopt}}}};
  return b;
}

TEST(ViewsJson, BlockViewListsEveryKeyInFieldOrder) {
  EXPECT_EQ(oj(link_block()).dump(),
            R"({"id":"b1","kind":"paragraph","text":"see x","list_level":null,)"
            R"("rich_text":[{"text":"see ","marks":[]},{"text":"x","marks":[{"kind":"page_link",)"
            R"("target_page_id":"p2","target_title":"Two","href":null}]}],"checked":null,)"
            R"("target_page_id":null,"target_title":null})");
}

TEST(ViewsJson, WorkspaceViewNestsPagesAndSummaries) {
  PageSummary s{"index", "Index", "index", "1970-01-01T00:00:00Z"};
  WorkspaceView w;
  w.workspace_id = "w";
  w.index_page_id = "index";
  w.all_pages = {s};
  w.current_page = {"index", "Index", "index", "", "t", "sha256:00", {}};
  EXPECT_EQ(oj(w).dump(),
            R"({"workspace_id":"w","index_page_id":"index","all_pages":[{"id":"index",)"
            R"("title":"Index","slug":"index","updated_at":"1970-01-01T00:00:00Z"}],)"
            R"("recent_pages":[],"current_page":{"id":"index","title":"Index","slug":"index",)"
            R"("created_at":"","updated_at":"t","revision":"sha256:00","blocks":[]}})");
  // Command answers use sorted keys; built directly, they hold what the ordered form holds.
  EXPECT_EQ(to_sorted_json(w).dump().substr(0, 14), R"({"all_pages":[)");
  // A link block and a recent page are added before the comparison, so it also covers nested marks
  // and a filled recent list.
  w.current_page.blocks = {link_block()};
  w.recent_pages = {s};
  EXPECT_EQ(to_sorted_json(w), nlohmann::json(oj(w)));
  EXPECT_EQ(to_sorted_json(std::vector<PageSummary>{s}), nlohmann::json(oj(std::vector{s})));
}

// The answer text written piecewise, with kept summary texts, is the whole value's dump, also
// after a summary changes under a kept id, and a string the writer refuses fails the same way.
TEST(ViewsJson, WorkspaceViewTextIsTheSortedDump) {
  WorkspaceView w;
  w.workspace_id = "w \"1\"";
  w.index_page_id = "index";
  w.all_pages = {{"index", "Index", "index", "2024-01-01T00:00:00Z"},
                 {"p2", "Tab\there \\ \x01 \"q\"", "tab-here", ""},
                 {"p3", "Émile 🙂", "mile", "2024-01-02T00:00:00.5Z"}};
  w.recent_pages = {w.all_pages[2], w.all_pages[0]};
  w.current_page = {"p3", "Émile 🙂", "mile", "c", "u", "sha256:00", {link_block()}};
  SummaryTexts texts;
  // Captures texts by reference, so a check also depends on what earlier ones left in it.
  const auto check = [&](const char* what) {
    EXPECT_EQ(sorted_json_text(w, texts), to_sorted_json(w).dump()) << what;
  };
  check("first");
  check("all kept");
  // p2 changes its date, and the recent copy of index gets a new title while all_pages keeps the
  // old one. One id now stands for two different summaries, so matching a kept text on the id
  // alone would give a wrong answer.
  w.all_pages[1].updated_at = "2024-02-01T00:00:00Z";
  w.recent_pages[1].title = "Renamed";
  check("changed under kept ids");
  w.all_pages.clear();
  w.recent_pages.clear();
  check("no pages");

  // The byte 0xff cannot occur in UTF-8, so the JSON library throws when asked to dump it.
  w.all_pages = {{"bad", "broken \xff title", "broken", ""}};
  std::string expected, got;
  try {
    to_sorted_json(w).dump();
  } catch (const nlohmann::json::exception& e) {
    expected = e.what();
  }
  try {
    sorted_json_text(w, texts);
  } catch (const nlohmann::json::exception& e) {
    got = e.what();
  }
  // Guards the comparison below: if neither call threw, both messages would be empty and equal.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(got, expected);
  // The id stays the same, so this fails if the refused write left a broken text behind for it.
  w.all_pages[0].title = "fixed";
  check("after a refused string");
}

TEST(ViewsJson, NoteSnapshot) {
  NoteSnapshot n{"p", "T", "u", "r", "# T\n- [x] a", {{"b", "todo", "a", "- [x] a", true}}};
  EXPECT_EQ(
      oj(n).dump(),
      R"({"id":"p","title":"T","updated_at":"u","revision":"r","markdown":"# T\n- [x] a",)"
      R"("blocks":[{"id":"b","kind":"todo","text":"a","markdown":"- [x] a","checked":true}]})");
}

TEST(ViewsJson, PageSearchResultWritesMissingMatchesAsNull) {
  // The set range becomes an object with start and end; the unset one still keeps its key.
  PageSearchResult r{"p", "Émile", "mile", "u", "", SearchMatchRange{1, 3}, std::nullopt};
  EXPECT_EQ(oj(r).dump(),
            R"({"id":"p","title":"Émile","slug":"mile","updated_at":"u","body_first_line":"",)"
            R"("title_match":{"start":1,"end":3},"body_match":null})");
}

}  // namespace
}  // namespace kelmo
