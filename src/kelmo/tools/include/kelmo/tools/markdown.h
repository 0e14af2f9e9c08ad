#pragma once
// Pages as CommonMark files and back.
//
// A page becomes one file: "# " and its title, then its blocks separated by blank lines (list
// items by line feeds): headings "#", "##", "###"; bulleted items "- ", numbered items "1. ",
// "2. "..., to-dos "- [ ] " / "- [x] ", each nested under the item before it by that item's
// marker width; quotes "> "; fenced code blocks whose fence is longer than any backtick run
// inside; dividers "---"; inline code in backticks; links; page links (blocks and marks) as
// relative links to the other pages' files; a page link to a page that no longer exists as
// "[[Title]]". Plain text is escaped so that it reads back as the same characters; line feeds
// that a paragraph cannot hold (leading, trailing, doubled) and blanks at the edges of a line
// are written as character references.
//
// Reading back takes the first level-1 heading as the title and maps what has a block kind here
// to that kind; tables, images, HTML and other constructs are kept as text and named in notices.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/model/inputs.h"
#include "kelmo/model/views.h"

namespace kelmo::tools {

// The file (relative to the export folder) of a page, or nullopt when it has none (a page that
// no longer exists).
using PageFileLookup = std::function<std::optional<std::string>(std::string_view page_id)>;

std::string render_page_markdown(const PageView& page, const PageFileLookup& file_of);

// Ends the index page's file: a list of links to every other page, after this marker line, which
// reading a file back stops at (so that importing an export does not take the list as content).
inline constexpr std::string_view kPageListMarker =
    "<!-- kelmo-workspace: list of pages, written by export-markdown -->";
std::string render_page_list(const std::vector<PageSummary>& pages, std::string_view index_page_id,
                             const PageFileLookup& file_of);

// Plain text escaped as it stands inside a paragraph line.
std::string escape_markdown_text(std::string_view text);

// File names for the pages, in the order given: the slug, made safe for a file name (ASCII
// letters, digits and "-", at most 80 characters; otherwise or when empty, a slug of the title),
// and unique by "-2", "-3"... ignoring case. The index page is always "index.md".
std::vector<std::string> assign_page_files(const std::vector<PageSummary>& pages,
                                           std::string_view index_page_id);

struct ImportNotice {
  int line = 0;  // 1-based line of the file
  std::string message;
};

struct ParsedMarkdown {
  // The text of the first level-1 heading, when there is one.
  std::optional<std::string> heading_title;
  std::vector<RichTextSpanInput> heading_rich_text;
  // Whether that heading opened the file (it then becomes the title block, not a heading).
  bool title_opens_file = false;
  std::vector<BlockInput> blocks;
  std::vector<ImportNotice> notices;
};

// The page a link's destination names (another file of the same import), or nullopt for an
// ordinary link.
struct LinkedPage {
  std::string id;
  std::string title;
};
using LinkPageLookup = std::function<std::optional<LinkedPage>(std::string_view destination)>;

ParsedMarkdown parse_markdown(std::string_view text, const LinkPageLookup& page_of);

}  // namespace kelmo::tools
