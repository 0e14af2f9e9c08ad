/*
 * Checks editing a page as a Markdown note: update_note takes a list of actions, turns their
 * Markdown into blocks and returns the note with its new blocks and Markdown. The tests compare
 * the workspace file's bytes before and after a call to show when nothing was saved.
 */
#include <gtest/gtest.h>

#include "workspace_support.h"

namespace kelmo {
namespace {

using testing::WorkspaceFixture;

// The page is made after the base fixture has set up ws. It starts with the title at index 0 and
// an empty paragraph at index 1.
struct NotesTest : WorkspaceFixture {
  PageView page = ws.create_page("Journal").value();
};

TEST_F(NotesTest, AppendGoesBeforeTheTrailingEmptyParagraph) {
  // Three Markdown lines become three blocks between the title and the empty paragraph, giving
  // five. The capital X is read as checked and written back as a lower-case x.
  auto note = ws.update_note({page.id, {AppendNoteAction{"- [X] done\n## Next\n[[Ideas]]"}},
                              page.revision});
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->markdown, "# Journal\n- [x] done\n## Next\n[[Ideas]]\n");
  ASSERT_EQ(note->blocks.size(), 5u);
  EXPECT_EQ(note->blocks[1].checked, true);
  EXPECT_EQ(note->blocks[4].id, page.blocks[1].id) << "the empty paragraph stays last";
  auto view = ws.get_page(page.id).value();
  // This test makes no page called Ideas, yet the link's target opens as a page with that title.
  ASSERT_TRUE(view.blocks[3].target_page_id);
  EXPECT_EQ(ws.get_page(*view.blocks[3].target_page_id).value().title, "Ideas");
}

TEST_F(NotesTest, ReplacingTheTitleCannotRenameAndUnknownBlocksWriteNothing) {
  const std::string before = testing::read_file(tmp / "workspace.zuvo");
  // The prepend is valid and comes first, but the unknown block in the second action fails the
  // whole request.
  auto missing = ws.update_note(
      {page.id, {PrependNoteAction{"first"}, InsertAfterNoteAction{"ghost", "x"}}, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KelmoErrorKind::BlockNotFound);
  EXPECT_EQ(testing::read_file(tmp / "workspace.zuvo"), before);

  // The "# Other" line lands in the title block, which keeps its id and the page's name; the
  // second line becomes a new block after it.
  auto note = ws.update_note(
      {page.id, {ReplaceBlockNoteAction{page.blocks[0].id, "# Other\nbody"}}, std::nullopt});
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->title, "Journal");
  EXPECT_EQ(note->blocks[0].id, page.blocks[0].id);
  EXPECT_EQ(note->blocks[0].markdown, "# Journal");
  EXPECT_EQ(note->blocks[1].text, "body");
}

TEST_F(NotesTest, AnEmptyActionListStoresNothing) {
  const std::string before = testing::read_file(tmp / "workspace.zuvo");
  auto note = ws.update_note({page.id, {}, page.revision});
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->revision, page.revision);
  EXPECT_EQ(testing::read_file(tmp / "workspace.zuvo"), before);
  EXPECT_EQ(ws.read_note("nope").error().kind(), KelmoErrorKind::PageNotFound);
}

}  // namespace
}  // namespace kelmo
