/*
 * Exercises the two ways to edit a page's blocks: update_page applies a list of mutations in
 * order, and update_page_blocks replaces the whole list. The tests check where blocks end up,
 * which ids they keep, that a title stays in front, and that a refused or empty edit leaves both
 * the document and its file alone. Expected revisions guard against overwriting a newer page, and
 * passing none skips that check. The last test uses a hook that runs during a save, together with
 * a second workspace on the same directory, to compare the view rendered then with the one read
 * afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kelmo/model/block_input.h"
#include "kelmo/model/json_util.h"
#include "workspace_support.h"

namespace kelmo {
namespace {

using testing::WorkspaceFixture;

// Leaving the id empty lets a whole-list edit choose one by position; the other fields keep their
// defaults.
BlockInput block(std::optional<std::string> id, std::string kind, std::string text = "") {
  BlockInput b;
  b.id = std::move(id);
  b.kind = std::move(kind);
  b.text = std::move(text);
  return b;
}

std::vector<std::string> ids(const PageView& page) {
  std::vector<std::string> out;
  for (const auto& b : page.blocks) out.push_back(b.id);
  return out;
}
std::vector<std::string> texts(const PageView& page) {
  std::vector<std::string> out;
  for (const auto& b : page.blocks) out.push_back(b.text);
  return out;
}

// The page member is the view from creation time and is not refreshed by edits. Its block ids stay
// useful, but its revision is out of date after the first change.
struct PageEditsTest : WorkspaceFixture {
  PageView page = ws.create_page("Plan").value();
  // Comparing the stored bytes before and after a call shows whether a save changed the file.
  std::string file() { return testing::read_file(tmp / "workspace.zuvo"); }
  // Runs the mutations as one request. With no expected revision the edit applies to whatever the
  // page holds now, so a test can make several edits in a row.
  KelmoResult<PageView> mutate(std::vector<PageMutation> m,
                               std::optional<std::string> expected = std::nullopt) {
    return ws.update_page({page.id, std::move(m), std::move(expected)});
  }
};

TEST_F(PageEditsTest, MutationsInsertMoveUpdateAndDelete) {
  const std::string title = page.blocks[0].id;
  const std::string body = page.blocks[1].id;
  // Mutations see the result of those before them. From [title, body], " a " is trimmed to "a" and
  // goes in at 1, giving [title, a, body]. Index 99 is past the end, so z is appended, and the
  // move then takes a behind it: [title, body, z, a]. The update changes body in place.
  auto r = mutate({InsertBlockMutation{block(" a ", "paragraph", "A"), 1},
                   InsertBlockMutation{block("z", "quote", "Z"), 99},
                   MoveBlockMutation{"a", 99},
                   UpdateBlockMutation{block(body, "heading_1", "Body")}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{title, body, "z", "a"}));
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"Plan", "Body", "Z", "A"}));
  EXPECT_EQ(r->blocks[1].kind, "heading_1");
  EXPECT_NE(r->revision, page.revision);

  // Delete and re-insert under the same id in one request.
  r = mutate({DeleteBlockMutation{"z"}, InsertBlockMutation{block("z", "code", "fresh"), 1}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{title, "z", body, "a"}));
  EXPECT_EQ(r->blocks[1].kind, "code");
}

// Edits late in a long request still find their blocks: deletions move the blocks after them up
// the list, and where a merge left two blocks with one id, the first in list order is the one an
// edit finds.
TEST_F(PageEditsTest, ManyEditsInOneRequestFindTheirBlocks) {
  const std::string title = page.blocks[0].id;
  const std::string body = page.blocks[1].id;
  std::vector<PageMutation> fill;
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    fill.push_back(InsertBlockMutation{block("b" + n, "paragraph", n), 99});
  }
  ASSERT_TRUE(mutate(std::move(fill)));
  // The list starts as title, body, b0 to b7. The first three deletions leave title, body, b0, b2,
  // b3, b4, b7, and n goes in at 2, ahead of b0. When b7 is updated it has moved from index 9 to
  // 6, so a position remembered from the start of the request would hit the wrong block or none.
  auto r = mutate({DeleteBlockMutation{"b5"}, DeleteBlockMutation{"b1"}, DeleteBlockMutation{"b6"},
                   InsertBlockMutation{block("n", "paragraph", "N"), 2}, DeleteBlockMutation{"b0"},
                   UpdateBlockMutation{block("b7", "paragraph", "seven")},
                   DeleteBlockMutation{"n"}, UpdateBlockMutation{block("b4", "quote", "four")}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{title, body, "b2", "b3", "b4", "b7"}));
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"Plan", "", "2", "3", "four", "seven"}));

  // A second "b3" at the end of the list, as a merge can leave it.
  zuvo::ZuvoMap twin = append_block(ws.page_map(page.id).value(), BlockKind::Paragraph).value();
  ASSERT_TRUE(twin.insert("id", "b3"));
  ASSERT_TRUE(block_text(twin).value().insert(0, "twin"));
  ws.doc().commit();
  // Requires exactly one block with this text, so an edit that wrongly reached both twins would
  // fail the check.
  auto shown = [](const PageView& p, const std::string& text) {
    const std::vector<std::string> all = texts(p);
    return std::count(all.begin(), all.end(), text) == 1;
  };
  r = mutate({UpdateBlockMutation{block("b3", "paragraph", "first")}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(shown(*r, "first") && shown(*r, "twin") && !shown(*r, "3"));
  // Deleting b3 removes the first of the pair and leaves the twin, and b7 is still found after the
  // shift.
  r = mutate({DeleteBlockMutation{"b3"}, UpdateBlockMutation{block("b7", "paragraph", "7")}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"Plan", "", "2", "four", "7", "twin"}));
}

// Each case fails as a whole even where an earlier mutation in it is valid, as with the update
// before the unknown delete and the first of the two inserts of n. The blank id is trimmed to
// nothing and so counts as missing. The title cases fail by moving another block ahead of it,
// deleting it, or changing its kind.
TEST_F(PageEditsTest, ValidationFailuresWriteNothing) {
  const std::string title = page.blocks[0].id;
  const std::string body = page.blocks[1].id;
  struct Case {
    std::vector<PageMutation> mutations;
    KelmoErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{MoveBlockMutation{body, 0}}, KelmoErrorKind::InvalidShape,
       "page must begin with a title block"},
      {{DeleteBlockMutation{title}}, KelmoErrorKind::InvalidShape,
       "page must begin with a title block"},
      {{UpdateBlockMutation{block(body, "paragraph", "x")}, DeleteBlockMutation{"nope"}},
       KelmoErrorKind::BlockNotFound, "nope"},
      {{InsertBlockMutation{block("n", "paragraph", "x"), 1},
        InsertBlockMutation{block("n", "paragraph"), 1}},
       KelmoErrorKind::InvalidShape, "duplicate inserted block id"},
      {{InsertBlockMutation{block("  ", "paragraph", "x"), 1}}, KelmoErrorKind::MissingBlockId,
       ""},
      {{UpdateBlockMutation{block(title, "paragraph", "x")}}, KelmoErrorKind::InvalidShape,
       "page must begin with a title block"},
  };
  const std::string before = file();
  // The file shows what was saved; the version vector also shows operations recorded in the
  // document but not saved. Both are compared after the loop, so a stray write by any case is
  // caught.
  const auto vv = ws.doc().oplog_vv();
  for (const auto& c : cases) {
    auto r = mutate(c.mutations);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error();
    // text() is the detail without the fixed prefix that message() adds.
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(ws.doc().oplog_vv(), vv);
  EXPECT_EQ(ws.get_page(page.id).value(), page);
}

TEST_F(PageEditsTest, StaleRevisionsFailEvenForEmptyEdits) {
  // Shaped like a real revision, with the prefix and 64 characters, but different from the page's
  // own.
  const std::string stale = "sha256:" + std::string(64, '0');
  // The revision is compared before the empty list is treated as nothing to do; otherwise a client
  // with an old page would be told that it is up to date.
  auto r = mutate({}, stale);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KelmoErrorKind::StalePageUpdate);
  EXPECT_EQ(r.error().message(), "page changed before save could be applied: " + page.id);
  auto blocks_r = ws.update_page_blocks({page.id, {}, stale});
  EXPECT_EQ(blocks_r.error().kind(), KelmoErrorKind::StalePageUpdate);

  const std::string before = file();
  // With the current revision the same empty request succeeds, returns the unchanged view and does
  // not touch the file.
  auto same = mutate({}, page.revision);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, page);
  EXPECT_EQ(file(), before);
}

TEST_F(PageEditsTest, ResendingTheEditorStateChangesNothing) {
  std::vector<BlockInput> inputs;
  for (const auto& v : page.blocks) {
    BlockInput in = block_view_as_input(v);
    in.id.reset();  // the editor may not know the ids
    inputs.push_back(in);
  }
  const std::string before = file();
  const auto vv = ws.doc().oplog_vv();
  // Inputs without ids take the ids of the blocks at the same index. The lists then match, so no
  // operation is recorded and no save changes the file, which keeps repeated saves from an idle
  // editor from growing the history.
  auto r = ws.update_page_blocks({page.id, inputs, page.revision});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, page);
  EXPECT_EQ(ws.doc().oplog_vv(), vv);
  EXPECT_EQ(file(), before);
}

TEST_F(PageEditsTest, WholeListIdsAreAssignedByPosition) {
  const std::string title = page.blocks[0].id;
  const std::string body = page.blocks[1].id;
  // A new block without id between blocks that carry theirs gets a new id; the existing ids
  // stay on their blocks.
  auto r = ws.update_page_blocks({page.id,
                                  {block(title, "title"), block(std::nullopt, "paragraph", "new"),
                                   block(body, "paragraph", "old")},
                                  std::nullopt});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->blocks.size(), 3u);
  EXPECT_EQ(r->blocks[0].id, title);
  EXPECT_NE(r->blocks[1].id, title);
  EXPECT_NE(r->blocks[1].id, body);
  EXPECT_EQ(r->blocks[2].id, body);
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"Plan", "new", "old"}));
  const std::string fresh = r->blocks[1].id;

  // Two inputs with one id: the second takes the id of the block at its index when unnamed.
  r = ws.update_page_blocks(
      {page.id, {block(title, "title"), block(fresh, "paragraph", "1"), block(fresh, "quote", "2")},
       std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{title, fresh, body}));
  EXPECT_EQ(r->blocks[2].kind, "quote");
  // ... and a new id when the block at its index is named by another input.
  r = ws.update_page_blocks(
      {page.id, {block(title, "title"), block(body, "paragraph", "1"), block(body, "quote", "2")},
       std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->blocks[1].id, body);
  EXPECT_NE(r->blocks[2].id, fresh);
  EXPECT_NE(r->blocks[2].id, body);
}

TEST_F(PageEditsTest, WholeListKeepsATitleInFront) {
  const std::string title = page.blocks[0].id;
  // A title block cannot rename the page, a paragraph first gets a title put in front.
  auto r = ws.update_page_blocks(
      {page.id, {block(std::nullopt, "paragraph", "first"), block(std::nullopt, "title", "Renamed")},
       std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->blocks[0].id, title) << "the title keeps its id at index 0";
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"Plan", "first", "Plan"}));
  EXPECT_EQ(r->title, "Plan");

  // An empty list does not leave an empty page: it comes back as a title and one blank paragraph,
  // the same shape as a new page.
  r = ws.update_page_blocks({page.id, {}, std::nullopt});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->blocks.size(), 2u);
  EXPECT_EQ(r->blocks[0].kind, "title");
  EXPECT_EQ(r->blocks[0].text, "Plan");
  EXPECT_EQ(r->blocks[1].kind, "paragraph");
  EXPECT_EQ(r->blocks[1].text, "");
}

// Unlike a whole-list edit, a mutation of the title block does rename the page. The surrounding
// spaces are trimmed, and the slug is derived again from the new title.
TEST_F(PageEditsTest, RenamingTheTitleBlockRenamesThePage) {
  auto title = block_view_as_input(page.blocks[0]);
  title.rich_text = {{"  Better plan ", {}}};
  auto r = mutate({UpdateBlockMutation{title}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->title, "Better plan");
  EXPECT_EQ(r->slug, "better-plan");
  EXPECT_GT(r->updated_at, page.updated_at);
}

// While a save writes the file, the edit's answer is rendered; it must be the view a read shows
// after the save.
TEST_F(PageEditsTest, ViewsRenderedWhileSavingAreTheViewsAfterTheSave) {
  // A second workspace on the same directory plays the part of another process; it sees later
  // edits once it refreshes.
  auto other = testing::open_workspace(tmp.path());
  std::optional<WorkspaceView> during;
  // Performs one edit and compares two views of the shown page: one taken by the hook while the
  // file is being written, one read afterwards. Clearing the earlier view first means an edit that
  // never saves fails instead of passing on old data, and removing the hook keeps later setup
  // saves from replacing the captured view.
  const auto edit = [&](const char* what, std::string shown, auto&& step) {
    during.reset();
    ws.run_while_saving([&] { during = ws.view(shown).value(); });
    ASSERT_TRUE(step()) << what;
    ws.run_while_saving(nullptr);
    ASSERT_TRUE(during.has_value()) << what << ": no save";
    // Comparing the sorted JSON covers the page lists as well as the current page.
    EXPECT_EQ(to_sorted_json(*during).dump(), to_sorted_json(ws.view(shown).value()).dump())
        << what;
  };
  const std::string index = ws.index_page_id().value();
  const std::string title = page.blocks[0].id;
  const std::string body = page.blocks[1].id;
  const auto retitle = [&](std::string text) {
    // The text is captured by value because the closure runs after retitle has returned and its
    // parameter is gone.
    return [&, text] { return mutate({UpdateBlockMutation{block(title, "title", text)}}); };
  };

  edit("first view", page.id, retitle("Zebra plan"));
  edit("renamed to sort first", page.id, retitle("aardvark plan"));
  edit("another page", index, [&] {
    return ws.update_page_blocks(
        {index,
         {block(std::nullopt, "title", "Index"), block(std::nullopt, "paragraph", "welcome")},
         std::nullopt});
  });
  // The page shown is not the one being created, so this checks that the lists around it already
  // include the new page.
  edit("created", page.id, [&] { return ws.create_page("Beta"); });
  // An op left uncommitted on one page is committed and saved with an edit of another.
  ASSERT_TRUE(ws.page_map(page.id).value().insert("title", "Uncommitted title"));
  edit("uncommitted op", index, [&] {
    return ws.update_page_blocks(
        {index,
         {block(std::nullopt, "title", "Index"), block(std::nullopt, "paragraph", "welcome back")},
         std::nullopt});
  });
  // The edit touched the index page, yet the list must carry the other page's new title, which
  // sorts after Index and Beta.
  EXPECT_EQ(during->all_pages.back().title, "Uncommitted title");
  edit("own page again", page.id,
       [&] { return mutate({UpdateBlockMutation{block(body, "paragraph", "now with text")}}); });
  // Another process adds a page and renames ours; the refresh before the edit merges both.
  ASSERT_TRUE(other.refresh_from_disk());
  auto made = other.create_page("Gamma").value();
  ASSERT_TRUE(other.update_page(
      {page.id, {UpdateBlockMutation{block(title, "title", "Merged name")}}, std::nullopt}));
  edit("merged", page.id,
       [&] { return mutate({UpdateBlockMutation{block(body, "paragraph", "after the merge")}}); });
  // The edit itself changed only the body, so this title can have come only from the merge done
  // before rendering.
  EXPECT_EQ(during->current_page.title, "Merged name");
  // The view asks for the very page being deleted. A view of an unknown id falls back to the index
  // page, and it must do so already during the save.
  edit("deleted", made.id, [&] { return ws.delete_page(made.id); });
}

}  // namespace
}  // namespace kelmo
