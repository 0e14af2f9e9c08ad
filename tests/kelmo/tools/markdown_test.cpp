// Pages as Markdown and back, through the real CommonMark parser: the rendering of each block
// kind, text that must read back as the same characters, what reading maps and what it reports,
// and the names of the exported files.

#include "kelmo/tools/markdown.h"

#include <gtest/gtest.h>

namespace kelmo::tools {
namespace {

// The text is used for the id, the plain text and the single unmarked span, so it is copied rather
// than moved. An empty text gets no span at all, which is how an empty paragraph or a divider
// looks to the renderer.
BlockView view(std::string kind, std::string text, std::optional<std::uint32_t> level = {}) {
  BlockView b;
  b.id = "b-" + text;
  b.kind = std::move(kind);
  b.text = text;
  b.list_level = level;
  if (!text.empty()) b.rich_text.push_back(RichTextSpanView{text, {}});
  return b;
}

// Puts a title block in front of the given blocks, as the first block of the page. The renderer
// turns it into "# T", so the expected texts start with that line.
PageView page_of(std::vector<BlockView> blocks, std::string title = "T") {
  PageView p;
  p.id = "p";
  p.title = title;
  p.slug = "t";
  std::vector<BlockView> all{view("title", title)};
  all.insert(all.end(), blocks.begin(), blocks.end());
  p.blocks = std::move(all);
  return p;
}

// Tells the renderer which file a page id is exported to. Only "other" has one; an empty result
// stands for a link whose target is not among the exported pages.
std::optional<std::string> files(std::string_view id) {
  if (id == "other") return std::string("other.md");
  return std::nullopt;
}

// Resolver for parsing where no link destination belongs to a page.
std::optional<LinkedPage> no_pages(std::string_view) { return std::nullopt; }

std::string render(std::vector<BlockView> blocks) {
  return render_page_markdown(page_of(std::move(blocks)), files);
}

// The third field of the mark is left empty, so the target id and the URL land in the second and
// fourth.
InlineMarkView mark(std::string kind, std::optional<std::string> target = {},
                    std::optional<std::string> href = {}) {
  return InlineMarkView{std::move(kind), std::move(target), {}, std::move(href)};
}

TEST(MarkdownRender, EveryBlockKind) {
  BlockView todo = view("todo", "buy milk", 0);
  todo.checked = false;
  BlockView done = view("todo", "write", 1);
  done.checked = true;
  BlockView link = view("page_link", "Other page");
  link.target_page_id = "other";
  // The target "missing" has no file. A link block then falls back to its text in double brackets,
  // while a page_link mark on a span, as on " x" below, is dropped and only the text stays.
  BlockView gone = view("page_link", "Deleted page");
  gone.target_page_id = "missing";
  BlockView marks = view("paragraph", "");
  marks.rich_text = {{"see ", {}},
                     {"code", {mark("inline_code")}},
                     {" and ", {}},
                     {"the site", {mark("href", {}, std::string("https://example.com/a b"))}},
                     {" or ", {}},
                     {"that", {mark("page_link", std::string("other"))}},
                     {" x", {mark("page_link", std::string("missing"))}}};
  // Set by hand because the view was built from an empty text; it has to equal the joined texts of
  // the spans.
  marks.text = "see code and the site or that x";
  // The item "ten" asks for level 5 directly after one at level 0. Markdown can nest only one step
  // below the item before, so it is written at level 1. Its indent is three spaces, the width of
  // "1. ", while items under a bullet are indented by two. The empty paragraph leaves no trace in
  // the output.
  const std::string md =
      render({view("heading_1", "One"), view("heading_2", "Two"), view("heading_3", "Three"),
              view("paragraph", "Plain text."), view("paragraph", ""),  // nothing to write
              view("bulleted_list_item", "a", 0), view("bulleted_list_item", "a1", 1),
              view("numbered_list_item", "n1", 2), view("numbered_list_item", "n2", 2),
              view("numbered_list_item", "top", 0),
              view("numbered_list_item", "ten", 5),  // cannot skip levels
              todo, done, view("quote", "said\nand more"), view("code", "x = `y`\n```\nend"),
              view("divider", ""), link, gone, marks});
  EXPECT_EQ(
      md,
      "# T\n\n# One\n\n## Two\n\n### Three\n\nPlain text.\n\n"
      "- a\n  - a1\n    1. n1\n    2. n2\n1. top\n   1. ten\n- [ ] buy milk\n  - [x] write\n\n"
      "> said\n> and more\n\n"
      "````\nx = `y`\n```\nend\n````\n\n"
      "---\n\n"
      "[Other page](other.md)\n\n"
      "[[Deleted page]]\n\n"
      "see `code` and [the site](<https://example.com/a b>) or [that](other.md) x\n");
}

// Text must read back as exactly the same characters, whatever Markdown would make of it.
TEST(MarkdownRender, TextReadsBackUnchanged) {
  // Each text would mean something else if written unescaped. "a\n===" would become a heading,
  // "[ref]: /url" would disappear as a link definition, "&amp;" would be decoded, and the two
  // blanks in "a  \nb" would turn into a line break. Leading and trailing blanks, tabs and line
  // feeds are included because a CommonMark parser normally strips them.
  const std::vector<std::string> texts = {"# not a heading",
                                          "- not a list",
                                          "+ nor",
                                          "* this",
                                          "1. not numbered",
                                          "12) nor this",
                                          "> not a quote",
                                          "***",
                                          "---",
                                          "___",
                                          "a\n===",
                                          "a\n---",
                                          "*emph* and **strong**",
                                          "_under_ and snake_case and a_b_c",
                                          "[x](y) and ![i](j)",
                                          "<b>html</b> <!-- c -->",
                                          "&amp; &#10; &copy",
                                          "`code` and ``",
                                          "back\\slash\\",
                                          "a | b |",
                                          "~~gone~~ ~x~",
                                          "  leading blanks",
                                          "trailing blanks  ",
                                          "\ttab first",
                                          "a\n\nb",
                                          "\nleading line feed",
                                          "trailing line feed\n",
                                          "one\ntwo\nthree",
                                          "a\r\nb",
                                          "    indented",
                                          "```",
                                          "~~~ x",
                                          "<http://x>",
                                          "C# and #tag #",
                                          "héllo ✓ 日本",
                                          "[[Not a link]]",
                                          "[ref]: /url",
                                          "a  \nb",
                                          "line\\\nbreak",
                                          "!",
                                          ":-)",
                                          "1.5 apples",
                                          "2.",
                                          "=",
                                          "-"};
  for (const std::string& text : texts) {
    // What needs escaping depends on the surrounding block. A heading takes up one line, so a line
    // feed in it needs a different form than in a paragraph, and the last "#" of "C# and #tag #"
    // would be dropped as a closing sequence. In list items and quotes, each further line also has
    // to stay inside the block.
    for (const char* kind :
         {"paragraph", "bulleted_list_item", "numbered_list_item", "quote", "heading_2"}) {
      // Only the two list kinds have "list" in their name; they get level 0, and the others get
      // none.
      const bool list = std::string(kind).find("list") != std::string::npos;
      const std::string md =
          render({view(kind, text, list ? std::optional<std::uint32_t>(0) : std::nullopt)});
      const ParsedMarkdown parsed = parse_markdown(md, no_pages);
      // The title line goes to heading_title and not to the blocks, so one text must give exactly
      // one block. A text such as "a\n\nb" would give two if its blank line were read as a
      // paragraph break. The assertion must stop the test here because blocks[0] is read next.
      ASSERT_EQ(parsed.blocks.size(), 1u) << kind << " [" << text << "]\n" << md;
      EXPECT_EQ(parsed.blocks[0].kind, kind) << "[" << text << "]\n" << md;
      EXPECT_EQ(parsed.blocks[0].text, text) << kind << "\n" << md;
      for (const auto& span : parsed.blocks[0].rich_text)
        EXPECT_TRUE(span.marks.empty()) << kind << " [" << text << "]\n" << md;
      EXPECT_TRUE(parsed.notices.empty()) << kind << " [" << text << "]\n" << md;
    }
  }
}

TEST(MarkdownRender, MarksReadBackUnchanged) {
  BlockView b = view("paragraph", "");
  // Code spans with awkward content. "a`b``" contains runs of one and two backticks, so its
  // delimiter needs another length. "` padded `" starts and ends with a backtick and must be kept
  // apart from the delimiter. The span of two blanks must not be trimmed. The URL contains
  // parentheses, which also delimit a link destination.
  b.rich_text = {
      {"x", {}},
      {"a`b``", {mark("inline_code")}},
      {" ", {}},
      {"` padded `", {mark("inline_code")}},
      {" and ", {}},
      {"  ", {mark("inline_code")}},
      {"link ", {mark("href", {}, std::string("https://e.com/(x)"))}},
      {"code", {mark("href", {}, std::string("https://e.com/(x)")), mark("inline_code")}},
      {" to ", {}},
      {"other", {mark("page_link", std::string("other"))}}};
  const std::string md = render({b});
  // The resolver answers with "other-id" although the page was rendered under the id "other", so
  // the check at the end proves that the id comes from the resolver and not from the text.
  const ParsedMarkdown parsed =
      parse_markdown(md, [](std::string_view destination) -> std::optional<LinkedPage> {
        if (destination == "other.md") return LinkedPage{"other-id", "Other"};
        return std::nullopt;
      });
  ASSERT_EQ(parsed.blocks.size(), 1u) << md;
  const auto& spans = parsed.blocks[0].rich_text;
  // Ten spans went in and ten must come back: neighbours are neither merged nor split. The spans
  // "link " and "code" share one URL and differ only in the code mark, so they are the likeliest
  // pair to be run together.
  ASSERT_EQ(spans.size(), 10u) << md;
  // Writes each mark as kind:target:href with empty text for what is absent, so a plain code mark
  // reads "inline_code::".
  auto marks_of = [&](std::size_t i) {
    std::vector<std::string> out;
    for (const auto& m : spans[i].marks)
      out.push_back(m.kind + ":" + m.target_page_id.value_or("") + ":" + m.href.value_or(""));
    return out;
  };
  EXPECT_EQ(spans[1].text, "a`b``");
  EXPECT_EQ(marks_of(1), (std::vector<std::string>{"inline_code::"}));
  EXPECT_EQ(spans[3].text, "` padded `");
  EXPECT_EQ(spans[5].text, "  ");
  EXPECT_EQ(spans[6].text, "link ");
  EXPECT_EQ(marks_of(6), (std::vector<std::string>{"href::https://e.com/(x)"}));
  // The marks went in as href and then inline_code and come back the other way round. The order of
  // marks on a span is therefore not preserved.
  EXPECT_EQ(marks_of(7), (std::vector<std::string>{"inline_code::", "href::https://e.com/(x)"}));
  EXPECT_EQ(spans[9].text, "other");
  EXPECT_EQ(marks_of(9), (std::vector<std::string>{"page_link:other-id:"}));
}

TEST(MarkdownParse, MapsBlocksAndTakesTheTitle) {
  const std::string md =
      "# The `title`\n\nIntro *with emphasis*\non two lines.\n\n# Later one\n\n#### Deep\n\n"
      "* a\n  1. b\n     - [X] c\n\n2) d\n\n> q1\n>\n> q2\n\n```sh\nls\n```\n\n    indented\n\n"
      "***\n\n[[Some Page]]\n\n[Other](../x/other.md)\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
      "![alt](pic.png)\n\n<div>\nhi\n</div>\n";
  const ParsedMarkdown parsed =
      parse_markdown(md, [](std::string_view destination) -> std::optional<LinkedPage> {
        if (destination == "../x/other.md") return LinkedPage{"o1", "Other"};
        return std::nullopt;
      });
  // The plain title loses its backticks, while heading_rich_text keeps the formatting as two
  // spans, "The " and "title", the second marked as code.
  EXPECT_EQ(parsed.heading_title, "The title");
  EXPECT_TRUE(parsed.title_opens_file);
  ASSERT_EQ(parsed.heading_rich_text.size(), 2u);
  EXPECT_EQ(parsed.heading_rich_text[1].marks[0].kind, "inline_code");

  std::vector<std::string> got;
  for (const BlockInput& b : parsed.blocks) {
    std::string line = b.kind + "|" + b.text;
    if (b.list_level) line += "|" + std::to_string(*b.list_level);
    if (b.checked) line += *b.checked ? "|x" : "|_";
    if (b.target_page_id) line += "|->" + *b.target_page_id;
    if (b.target_title) line += "|" + *b.target_title;
    got.push_back(line);
  }
  // Only the first level-1 heading is taken as title, so "Later one" stays a heading_1 block. A
  // double-bracket link carries only a title, since there is no destination to resolve, while a
  // resolved link alone in its paragraph becomes a page_link block with id and title. The list
  // item "2) d" keeps its level but not its number.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "paragraph|Intro with emphasis\non two lines.",
                     "heading_1|Later one",
                     "heading_3|Deep",
                     "bulleted_list_item|a|0",
                     "numbered_list_item|b|1",
                     "todo|c|2|x",
                     "numbered_list_item|d|0",
                     "quote|q1\n\nq2",
                     "code|ls",
                     "code|indented",
                     "divider|",
                     "page_link|Some Page|Some Page",
                     "page_link|Other|->o1|Other",
                     "paragraph|| a | b |\n|---|---|\n| 1 | 2 |",
                     "paragraph|alt",
                     "paragraph|<div>\nhi\n</div>",
                 }));
  // Block 14 is the paragraph made from the image: its text is the alternative text, and the
  // image's path is kept as the target of a link.
  EXPECT_EQ(parsed.blocks[14].rich_text[0].marks[0].href, "pic.png");
  std::vector<std::string> notices;
  for (const auto& n : parsed.notices) notices.push_back(std::to_string(n.line) + " " + n.message);
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "3 emphasis is kept as plain text",
                         "8 a heading of level 4 is kept as level 3",
                         "20 the language of a code block is not kept",
                         "32 a table is kept as text",
                         "36 an image is kept as a link to its file",
                         "38 HTML is kept as text",
                     }));
}

TEST(MarkdownParse, TitleElsewhereOrNoneAndThePageListIsNotContent) {
  // A level-1 heading further down still supplies the title, but it is also kept as a block,
  // because it does not open the file and removing it would lose content between other blocks.
  ParsedMarkdown later = parse_markdown("Intro\n\n# Heading\n", no_pages);
  EXPECT_EQ(later.heading_title, "Heading");
  EXPECT_FALSE(later.title_opens_file);
  ASSERT_EQ(later.blocks.size(), 2u);
  EXPECT_EQ(later.blocks[1].kind, "heading_1");

  // A heading of level 2 does not count as a title, so heading_title stays empty; the importer can
  // then choose a name by other means.
  EXPECT_FALSE(parse_markdown("## Only level two\n", no_pages).heading_title);
  EXPECT_TRUE(parse_markdown("", no_pages).blocks.empty());

  // Parsing stops taking content at the marker: the "Pages" heading and the list after it are
  // dropped. Of the rest, the heading becomes the title, which leaves one block.
  const std::string index =
      "# Index\n\nHome text\n\n" + std::string(kPageListMarker) + "\n\n## Pages\n\n- [A](a.md)\n";
  ParsedMarkdown parsed = parse_markdown(index, no_pages);
  ASSERT_EQ(parsed.blocks.size(), 1u);
  EXPECT_EQ(parsed.blocks[0].text, "Home text");
}

// Hostile input: nesting far beyond any page, invalid UTF-8, every byte value.
TEST(MarkdownParse, HostileInputIsKeptAsText) {
  // Twenty thousand lists, each inside the one before. Code that recurses once per level could
  // exhaust the stack here. Only the innermost text is checked, so the test leaves open how the
  // outer, empty items are represented.
  std::string deep_lists;
  for (int i = 0; i < 20000; ++i) deep_lists += "- ";
  deep_lists += "bottom\n";
  ParsedMarkdown lists = parse_markdown(deep_lists, no_pages);
  ASSERT_FALSE(lists.blocks.empty());
  EXPECT_EQ(lists.blocks.back().text, "bottom");

  // The same for quotes, but here the result is fixed: 40000 nested quotes collapse into one block
  // with the innermost text.
  std::string deep_quotes(40000, '>');
  deep_quotes += " bottom\n";
  ParsedMarkdown quotes = parse_markdown(deep_quotes, no_pages);
  ASSERT_EQ(quotes.blocks.size(), 1u);
  EXPECT_EQ(quotes.blocks[0].text, "bottom");

  // Long runs of delimiters and brackets that are never closed make a parser look for partners
  // again and again. The test asks only that the call returns with some content.
  std::string emphasis(30000, '*');
  emphasis += "x" + std::string(30000, '*') + "\n[[[[[[[[[[[[[[[[((((((((\n";
  EXPECT_FALSE(parse_markdown(emphasis, no_pages).blocks.empty());

  // All 256 byte values in order, including zero, followed by two stray bytes and by 0xc3, which
  // opens a two-byte sequence that "(" does not continue.
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  ParsedMarkdown any = parse_markdown(bytes + "\n\xff\xfe broken \xc3(\n", no_pages);
  for (const auto& b : any.blocks) {
    // The byte 0xff cannot occur in valid UTF-8, so finding one in a block would mean that input
    // bytes were passed on unconverted.
    for (std::size_t i = 0; i < b.text.size(); ++i)
      EXPECT_NE(static_cast<unsigned char>(b.text[i]), 0xffu) << "invalid UTF-8 kept";
  }
}

TEST(MarkdownFiles, NamesAreSafeAndUnique) {
  // Shortens the table below to id, title and slug; the fourth field is left empty.
  auto summary = [](std::string id, std::string title, std::string slug) {
    return PageSummary{std::move(id), std::move(title), std::move(slug), ""};
  };
  const std::vector<PageSummary> pages = {
      summary("index", "Index", "index"),
      summary("a", "Notes", "notes"),
      summary("b", "Notes", "notes"),
      summary("c", "Other index", "index"),
      summary("d", "Escape", "../../etc/passwd"),
      summary("e", "Résumé", ""),
      summary("f", "???", "???"),
      summary("g", "Long", std::string(200, 'a')),
      summary("h", "Notes 2", "notes-2"),
      summary("i", "Upper", "UPPER"),
  };
  EXPECT_EQ(assign_page_files(pages, "index"),
            (std::vector<std::string>{"index.md", "notes.md", "notes-2.md", "index-2.md",
                                      "etc-passwd.md", "r-sum.md", "untitled.md",
                                      std::string(80, 'a') + ".md", "notes-2-2.md", "upper.md"}));
}

}  // namespace
}  // namespace kelmo::tools
