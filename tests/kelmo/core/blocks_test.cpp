/*
 * Writes block inputs into one block map of the index page and checks both what the document
 * stores and what a reader of the block gets back. The fixture appends an empty map to the page's
 * block list. A test passes inputs through `write`, which updates and commits, then looks at the
 * result through `view` or in the raw map. Where the size of an edit matters, `new_ops` measures
 * it, and it has to be called once beforehand to drop the operations of the set-up.
 */
#include <gtest/gtest.h>

#include "workspace_support.h"

namespace kelmo {
namespace {

using testing::WorkspaceFixture;

InlineMarkInput code() { return {"inline_code", std::nullopt, std::nullopt, std::nullopt}; }
InlineMarkInput href(std::string url) { return {"href", std::nullopt, std::nullopt, url}; }

// The id is the same for each input, so repeated writes in a test are edits of one block.
BlockInput input(std::string kind, std::string text = "") {
  BlockInput b;
  b.id = "b1";
  b.kind = std::move(kind);
  b.text = std::move(text);
  return b;
}

// Operations the document gained since the last call: counter growth of this process's peer.
struct BlocksTest : WorkspaceFixture {
  // Runs after the base fixture is constructed, so `ws` is already usable here. The map is created
  // detached and becomes part of the document through the push; the handle that the push returns
  // is the one to keep.
  zuvo::ZuvoMap block = [this] {
    auto list = blocks(*ws.page_map("index")).value();
    return list.push_container(zuvo::ZuvoMap::new_detached()).value();
  }();
  zuvo::Counter seen = 0;

  zuvo::Counter new_ops() {
    const zuvo::Counter now = ws.doc().oplog_vv().get(ws.doc().peer_id());
    const zuvo::Counter delta = now - seen;
    seen = now;
    return delta;
  }
  BlockView view() { return block_view(ws.pages(), block).value(); }
  // A failed ASSERT returns from this helper only, and the calling test goes on with its next
  // line.
  void write(const BlockInput& in) {
    auto r = ws.update_block(block, in);
    ASSERT_TRUE(r) << r.error();
    ws.doc().commit();
  }
};

TEST_F(BlocksTest, LegacyAndUnknownKindNames) {
  struct Case {
    std::optional<std::string> stored;
    std::string shown;
  };
  for (const Case& c : {Case{"body", "paragraph"}, Case{"link", "page_link"},
                        Case{"kanban_card", "kanban_card"}, Case{std::nullopt, "unknown"}}) {
    if (c.stored) {
      block.insert("type", *c.stored).value();
    } else if (block.get("type")) {
      // Only the last case gets here: it removes the type that the case before it stored.
      block.delete_("type").value();
    }
    block.insert("id", "x").value();
    EXPECT_EQ(view().kind, c.shown);
  }
  write(input("kanban_card", "kept"));
  EXPECT_EQ(string_field(block, "type"), "kanban_card");
  EXPECT_EQ(view().text, "kept");
}

TEST_F(BlocksTest, KindKeysAreWrittenAndClearedWithTheKind) {
  write(input("todo", "buy milk"));
  EXPECT_EQ(bool_field(block), false);
  EXPECT_EQ(i64_field(block, "list_level"), 0);
  auto bullet = input("bulleted_list_item", "x");
  write(bullet);
  // Changing from to-do to bullet keeps the level key, which both kinds have, and drops `checked`,
  // which only the to-do has.
  EXPECT_EQ(i64_field(block, "list_level"), 0);
  EXPECT_FALSE(block.get("checked"));
  write(input("paragraph", "x"));
  EXPECT_FALSE(block.get("checked"));
  EXPECT_FALSE(block.get("list_level"));
  auto v = view();
  EXPECT_EQ(v.list_level, std::nullopt);
  EXPECT_EQ(v.checked, std::nullopt);
}

TEST_F(BlocksTest, TextChangesAreMinimal) {
  write(input("paragraph", "hello world"));
  new_ops();
  write(input("paragraph", "hello big world"));
  EXPECT_EQ(new_ops(), 4) << "one insert of four characters";
  write(input("paragraph", "hello big world!"));
  EXPECT_EQ(new_ops(), 1);
  write(input("paragraph", "hello big world!"));
  // An identical write has to add no operations at all, or repeated saves would grow the history.
  EXPECT_EQ(new_ops(), 0);
  EXPECT_EQ(view().text, "hello big world!");
}

TEST_F(BlocksTest, RichTextWinsOverPlainTextAndBlankHrefsAreNoLinks) {
  auto in = input("paragraph", "ignored");
  // The spans join to "a link b" and "ignored" is dropped. The third span's href is only spaces,
  // so its text stays but its mark does not.
  in.rich_text = {{"a ", {}}, {"link", {href("https://x.example")}}, {" b", {href("   ")}}};
  write(in);
  auto v = view();
  EXPECT_EQ(v.text, "a link b");
  ASSERT_EQ(v.rich_text.size(), 3u);
  EXPECT_EQ(v.rich_text[1].marks.at(0).href, "https://x.example");
  EXPECT_TRUE(v.rich_text[2].marks.empty());
}

TEST_F(BlocksTest, UnmarkingTheMiddleTouchesOnlyThoseCharacters) {
  auto in = input("paragraph");
  in.rich_text = {{"abcdefg", {code()}}};
  write(in);
  new_ops();
  // Characters 2 to 4 lose the mark. Rewriting the marks of "ab" and "fg" as well would cost more
  // than the two operations allowed below.
  in.rich_text = {{"ab", {code()}}, {"cde", {}}, {"fg", {code()}}};
  write(in);
  EXPECT_EQ(new_ops(), 2) << "one unmark: a start and an end anchor";
  auto v = view();
  ASSERT_EQ(v.rich_text.size(), 3u);
  EXPECT_EQ(v.rich_text[1].text, "cde");
  EXPECT_TRUE(v.rich_text[1].marks.empty());
  EXPECT_EQ(v.rich_text[2].marks.at(0).kind, "inline_code");
  write(in);
  EXPECT_EQ(new_ops(), 0);
}

TEST_F(BlocksTest, ForeignMarksSurviveAndStayHidden) {
  write(input("paragraph", "bold text"));
  // Set directly on the text, past `update_block`, as another program sharing the document could
  // do.
  block_text(block).value().mark(0, 4, "bold", true).value();
  auto in = input("paragraph");
  in.rich_text = {{"bold", {}}, {" text", {code()}}};
  write(in);
  auto delta = block_text(block).value().to_delta();
  ASSERT_FALSE(delta.empty());
  ASSERT_TRUE(delta[0].attributes);
  EXPECT_TRUE(delta[0].attributes->count("bold"));
  auto v = view();
  EXPECT_TRUE(v.rich_text[0].marks.empty());
}

TEST_F(BlocksTest, MarksOfASpanAreSorted) {
  auto target = ws.create_page("Zeta").value();
  auto in = input("paragraph");
  in.rich_text = {{"x",
                   {href("https://h"), {"page_link", target.id, std::nullopt, std::nullopt},
                    code()}}};
  write(in);
  std::vector<std::string> kinds;
  // The view needs a name: looping over `view().rich_text.at(0).marks` would leave the loop with a
  // reference into a destroyed temporary.
  const BlockView v = view();
  for (const auto& m : v.rich_text.at(0).marks) kinds.push_back(m.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"href", "inline_code", "page_link"}));
}

TEST_F(BlocksTest, PageLinkBlocksResolveOrCreateTheirTarget) {
  auto in = input("page_link", "  Reading list ");
  write(in);
  auto v = view();
  ASSERT_TRUE(v.target_page_id);
  EXPECT_EQ(v.target_title, "Reading list");
  EXPECT_EQ(v.text, "Reading list");
  EXPECT_EQ(ws.get_page(*v.target_page_id).value().title, "Reading list");
  // With a target that exists, neither the title nor the text is stored in the block; the view
  // takes both from the page.
  EXPECT_FALSE(block.get("target_title"));
  EXPECT_EQ(block_text(block).value().to_string(), "");

  // Same title, other case: the same page.
  in.text = "reading LIST";
  write(in);
  EXPECT_EQ(view().target_page_id, v.target_page_id);

  // A target id that does not exist keeps the given title until the page appears.
  in.target_page_id = "later";
  in.target_title = "Later";
  write(in);
  EXPECT_EQ(view().target_title, "Later");
  auto pages = ws.pages();
  ASSERT_TRUE(insert_page_with_id(pages, "later", "Live title"));
  EXPECT_EQ(view().target_title, "Live title");
}

TEST_F(BlocksTest, PageLinkMarksToUnknownPagesFreezeTheirTitle) {
  auto in = input("paragraph");
  in.rich_text = {{"gone", {{"page_link", "ghost", "  Ghost ", std::nullopt}}}};
  write(in);
  auto m = view().rich_text.at(0).marks.at(0);
  EXPECT_EQ(m.target_page_id, "ghost");
  EXPECT_EQ(m.target_title, "Ghost");
  auto delta = block_text(block).value().to_delta();
  // Refers into `delta`, which therefore has to stay alive until the last check.
  const zuvo::ZuvoValue& stored = delta.at(0).attributes->at("page_link");
  ASSERT_TRUE(stored.as_map());
  EXPECT_EQ(*stored.get_by_key("target_title")->as_string(), "Ghost");
}

}  // namespace
}  // namespace kelmo
