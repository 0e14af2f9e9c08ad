/*
 * Exercises both directions between Markdown and page blocks, then the note actions that edit a
 * block list with Markdown. Parser and renderer run through tables of cases, and a round-trip test
 * pins where the two are not inverses. The action tests start from a title plus an empty paragraph
 * and look at ids: blocks parsed from Markdown carry none, so they show up as gaps among the kept
 * ones.
 */
#include "kelmo/model/note_markdown.h"

#include <gtest/gtest.h>

#include "kelmo/model/block_input.h"
#include "kelmo/model/note_actions.h"

namespace kelmo {
namespace {

BlockInput block(const char* kind, const char* text) { return {.kind = kind, .text = text}; }
BlockInput item(const char* kind, const char* text, std::uint32_t level,
                std::optional<bool> checked = std::nullopt) {
  return {.kind = kind, .text = text, .list_level = level, .checked = checked};
}
// The title goes into both text and target_title, as the parser is expected to fill a link block.
BlockInput link(const char* title) {
  return {.kind = "page_link", .text = title, .target_title = title};
}

TEST(ParseNoteMarkdown, Table) {
  struct Case {
    const char* markdown;
    std::vector<BlockInput> blocks;
  };
  // Indentation gives the level at two spaces per step, rounded down: three spaces before c make
  // level 1, four before deep make level 2, and a single tab makes level 0. Dividers and page
  // links must fill their line exactly, so a trailing space turns a link into paragraph text. A
  // fence keeps its inner text and spacing, drops the words after the opening marks, and runs to
  // the end of the input if it is not closed.
  const Case cases[] = {
      {"", {block("paragraph", "")}},
      {"\n  \n\t\n", {block("paragraph", "")}},
      {"one\n  two  \n\nthree", {block("paragraph", "one\ntwo"), block("paragraph", "three")}},
      {"para\n# Head\nafter",
       {block("paragraph", "para"), block("heading_1", "Head"), block("paragraph", "after")}},
      {"## Two \r\n### Three\r> quoted",
       {block("heading_2", "Two"), block("heading_3", "Three"), block("quote", "quoted")}},
      {"- a\n  - b\n   - c\n\t- d",
       {item("bulleted_list_item", "a", 0), item("bulleted_list_item", "b", 1),
        item("bulleted_list_item", "c", 1), item("bulleted_list_item", "d", 0)}},
      {"- [ ] open\n* [X] done\n    - [x] deep",
       {item("todo", "open", 0, false), item("todo", "done", 0, true),
        item("todo", "deep", 2, true)}},
      {"- [ ]word", {item("bulleted_list_item", "[ ]word", 0)}},
      {"12. twelve\n3.5 apples\n. dot",
       {item("numbered_list_item", "twelve", 0), block("paragraph", "3.5 apples\n. dot")}},
      {"[[ Some Page ]]\n[[   ]]\n[[x]] ",
       {link("Some Page"), block("paragraph", "[[   ]]\n[[x]]")}},
      {"---\n***\n___\n--- \n-",
       {block("divider", ""), block("divider", ""), block("divider", ""),
        block("paragraph", "---\n-")}},
      {"#\n>\n#tag", {block("paragraph", "#\n>\n#tag")}},
      {"text\n```rust ignored\n  let x = 1;\n\n```\nafter",
       {block("paragraph", "text"), block("code", "  let x = 1;\n"), block("paragraph", "after")}},
      {"```\n```", {block("code", "")}},
      {"```\nopen\n# not heading", {block("code", "open\n# not heading")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_note_markdown(c.markdown), c.blocks) << c.markdown;
  }
}

TEST(NumberedListItemText, NeedsDigitsThenDotSpace) {
  EXPECT_EQ(numbered_list_item_text("7. x"), "x");
  EXPECT_EQ(numbered_list_item_text(". x"), std::nullopt);
  EXPECT_EQ(numbered_list_item_text("a1. x"), std::nullopt);
  EXPECT_EQ(numbered_list_item_text("1.x"), std::nullopt);
}

TEST(BlockMarkdown, RenderingTable) {
  // A null expectation marks the case that is checked by length alone. A quote prefixes its blank
  // line too, while its final newline adds no further line. A page link with a blank target title
  // falls back to its text, and the unknown kind callout comes out as raw text.
  const std::pair<BlockView, const char*> cases[] = {
      {{.kind = "title", .text = "T"}, "# T"},
      {{.kind = "heading_3", .text = "h"}, "### h"},
      {{.kind = "bulleted_list_item", .text = "b", .list_level = 2u}, "    - b"},
      {{.kind = "numbered_list_item", .text = "n", .list_level = 0u}, "1. n"},
      {{.kind = "todo", .text = "t", .list_level = 1u, .checked = true}, "  - [x] t"},
      {{.kind = "todo", .text = "t"}, "- [ ] t"},
      {{.kind = "quote", .text = "a\r\n\nb\n"}, "> a\n> \n> b"},
      {{.kind = "quote", .text = ""}, ""},
      {{.kind = "code", .text = "x"}, "```\nx\n```"},
      {{.kind = "divider", .text = "ignored"}, "---"},
      {{.kind = "page_link", .text = "t", .target_title = "Target"}, "[[Target]]"},
      {{.kind = "page_link", .text = "t", .target_title = " "}, "[[t]]"},
      {{.kind = "callout", .text = "raw"}, "raw"},
      {{.kind = "paragraph", .text = "# not a heading"}, "# not a heading"},
      {{.kind = "todo", .text = "t", .list_level = 4000000000u}, nullptr},
  };
  for (const auto& [view, expected] : cases) {
    // The null has to be caught before the comparison below, which would read it as a C string.
    if (expected == nullptr) {
      // A corrupt level is capped instead of producing gigabytes of indentation.
      EXPECT_EQ(block_markdown(view).size(), 2 * kMaxRenderedListLevel + 7);
      continue;
    }
    EXPECT_EQ(block_markdown(view), expected) << view.kind;
  }
}

TEST(NoteSnapshot, JoinsBlockMarkdownAndCopiesPageFields) {
  PageView page{.id = "p", .title = "T", .updated_at = "u", .revision = "r"};
  page.blocks = {{.id = "a", .kind = "title", .text = "T"},
                 {.id = "b", .kind = "todo", .text = "x", .checked = false}};
  NoteSnapshot n = note_snapshot_from_page(page);
  EXPECT_EQ(n.markdown, "# T\n- [ ] x");
  ASSERT_EQ(n.blocks.size(), 2u);
  EXPECT_EQ(n.blocks[1], (NoteBlock{"b", "todo", "x", "- [ ] x", false}));
  // The revision is taken over from the page, not computed from the blocks.
  EXPECT_EQ(n.revision, "r");
}

TEST(NoteRoundTrip, IsNotAlwaysTheIdentity) {
  // Adjacent paragraphs merge, and a multi-line quote comes back one quote per line.
  std::string md = block_markdown({.kind = "paragraph", .text = "a"}) + "\n" +
                   block_markdown({.kind = "paragraph", .text = "b"}) + "\n" +
                   block_markdown({.kind = "quote", .text = "x\ny"});
  // No blank line separates a from b, so the parser reads them as one paragraph of two lines.
  EXPECT_EQ(parse_note_markdown(md),
            (std::vector<BlockInput>{block("paragraph", "a\nb"), block("quote", "x"),
                                     block("quote", "y")}));
}

// Builds a fresh list for each call, so one action list cannot affect the next.
std::vector<BlockInput> page_blocks() {
  BlockInput title{.id = "t", .kind = "title", .text = "T"};
  BlockInput body{.id = "e", .kind = "paragraph", .text = ""};
  return {title, body};
}

std::vector<std::optional<std::string>> ids(const std::vector<BlockInput>& blocks) {
  std::vector<std::optional<std::string>> out;
  for (const auto& b : blocks) out.push_back(b.id);
  return out;
}

TEST(NoteActions, PositionsOfEachAction) {
  using Ids = std::vector<std::optional<std::string>>;
  const std::vector<NoteAction> append{AppendNoteAction{"new"}};
  auto r = apply_note_actions(page_blocks(), append);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (Ids{"t", std::nullopt, "e"}));  // before the trailing empty paragraph

  // Actions run in order on the growing list. The prepend puts a and b below the title, moving e
  // from index 1 to 3; the insert then finds e by id, so c lands at 4.
  const std::vector<NoteAction> prepend_then_insert{PrependNoteAction{"a\n\nb"},
                                                    InsertAfterNoteAction{"e", "c"}};
  r = apply_note_actions(page_blocks(), prepend_then_insert);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[1].text, "a");
  EXPECT_EQ((*r)[2].text, "b");
  EXPECT_EQ((*r)[4].text, "c");

  // The replacement parses into a list item and a paragraph. The first takes over the id t and
  // gives up its own kind; the second follows it as a new block without an id.
  const std::vector<NoteAction> replace_title{ReplaceBlockNoteAction{"t", "- renamed\nmore"}};
  r = apply_note_actions(page_blocks(), replace_title);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (Ids{"t", std::nullopt, "e"}));
  EXPECT_EQ((*r)[0].kind, "title");  // the replaced title stays a title
  EXPECT_EQ((*r)[0].text, "renamed");
}

TEST(NoteActions, UnknownBlockFailsAfterEarlierActions) {
  // The block e exists, so the first action can be applied before the lookup of missing fails. The
  // result then holds the error in place of blocks, and no half-applied list comes back.
  const std::vector<NoteAction> actions{ReplaceBlockNoteAction{"e", "x"},
                                        InsertAfterNoteAction{"missing", "y"}};
  auto r = apply_note_actions(page_blocks(), actions);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "block not found: missing");
}

}  // namespace
}  // namespace kelmo
