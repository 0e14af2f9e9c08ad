// A page's blocks as CommonMark. Every character of a block's text must read back as itself:
// plain text is escaped where CommonMark would give it a meaning (emphasis, links, HTML, entity
// references, and at the start of a line headings, lists, quotes, fences and breaks), and what a
// paragraph line cannot hold as it stands (blanks at its edges, line feeds that would end the
// paragraph) is written as numeric character references.

#include <algorithm>

#include "kelmo/model/block_kind.h"
#include "kelmo/tools/markdown.h"

namespace kelmo::tools {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t best = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

std::string code_span(std::string_view content) {
  const std::string fence(longest_backtick_run(content) + 1, '`');
  // One blank on each side is taken off again when both are there and the content is not all
  // blanks; it keeps a backtick at either end from joining the fence.
  const bool all_blank =
      std::all_of(content.begin(), content.end(), [](char c) { return c == ' '; });
  const bool pad = !content.empty() && !all_blank &&
                   (content.front() == '`' || content.back() == '`' ||
                    (content.front() == ' ' && content.back() == ' '));
  std::string out = fence;
  if (pad) out += ' ';
  out += content;
  if (pad) out += ' ';
  out += fence;
  return out;
}

std::string link_destination(std::string_view url) {
  const bool plain = !url.empty() && std::none_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\';
  });
  if (plain) return std::string(url);
  std::string out = "<";
  for (char c : url) {
    if (c == '\n') {
      out += "%0A";  // a destination cannot span lines
    } else if (c == '\r') {
      out += "%0D";
    } else {
      if (c == '<' || c == '>' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '>';
  return out;
}

// One piece of a block's inline content: text with its code mark and link destination.
struct Piece {
  std::string text;
  bool code = false;
  std::optional<std::string> link;
};

// Renders the inline content of one block. `soft_break` is what continues a source line onto the
// next inside the block (a line feed and the block's continuation prefix); without it (headings)
// every line feed is a character reference.
class InlineWriter {
 public:
  InlineWriter(std::vector<Piece> pieces, std::optional<std::string> soft_break, bool heading)
      : pieces_(std::move(pieces)), soft_break_(std::move(soft_break)), heading_(heading) {
    for (const Piece& p : pieces_) {
      starts_.push_back(full_.size());
      full_ += p.text;
      code_.resize(full_.size(), p.code);
    }
    plan_lines();
  }

  std::string write() {
    std::string out;
    std::size_t i = 0;
    while (i < pieces_.size()) {
      // Neighbouring pieces with the same link share one link.
      std::size_t j = i + 1;
      while (j < pieces_.size() && pieces_[j].link == pieces_[i].link) ++j;
      if (pieces_[i].link) out += '[';
      for (std::size_t k = i; k < j; ++k) write_piece(k, out);
      if (pieces_[i].link) out += "](" + link_destination(*pieces_[i].link) + ")";
      i = j;
    }
    return out;
  }

 private:
  // Which line feeds become soft breaks, and which blanks sit at the edges of a source line.
  void plan_lines() {
    const std::size_t n = full_.size();
    soft_.assign(n, false);
    edge_blank_.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      if (full_[i] != '\n' || !soft_break_ || code_[i]) continue;
      const bool after_text = i > 0 && full_[i - 1] != '\n';
      const bool before_text = i + 1 < n && full_[i + 1] != '\n';
      soft_[i] = after_text && before_text;
    }
    std::size_t line_start = 0;
    for (std::size_t i = 0; i <= n; ++i) {
      if (i < n && !soft_[i]) continue;
      for (std::size_t k = line_start; k < i && is_blank(full_[k]) && !code_[k]; ++k)
        edge_blank_[k] = true;
      for (std::size_t k = i; k > line_start && is_blank(full_[k - 1]) && !code_[k - 1]; --k)
        edge_blank_[k - 1] = true;
      line_start = i + 1;
    }
  }

  void write_piece(std::size_t index, std::string& out) {
    const Piece& p = pieces_[index];
    const std::size_t base = starts_[index];
    if (p.code) {
      // A code span cannot hold a line feed: each line is a span of its own.
      std::size_t from = 0;
      while (from <= p.text.size()) {
        const std::size_t to = std::min(p.text.find('\n', from), p.text.size());
        if (to > from) {
          out += code_span(std::string_view(p.text).substr(from, to - from));
          at_line_start_ = false;
        }
        if (to == p.text.size()) break;
        write_line_feed(base + to, out);
        from = to + 1;
      }
      return;
    }
    for (std::size_t k = 0; k < p.text.size(); ++k) write_char(base + k, out);
  }

  void write_line_feed(std::size_t i, std::string& out) {
    if (soft_[i]) {
      out += *soft_break_;
      at_line_start_ = true;
    } else {
      out += "&#10;";
      at_line_start_ = false;
    }
  }

  void write_char(std::size_t i, std::string& out) {
    const char c = full_[i];
    const bool line_start = at_line_start_;
    at_line_start_ = false;
    if (c == '\n') {
      write_line_feed(i, out);
      return;
    }
    if (c == '\r') {
      out += "&#13;";
      return;
    }
    if (edge_blank_[i]) {
      out += c == ' ' ? "&#32;" : "&#9;";
      return;
    }
    if (i == escape_at_) {
      out += '\\';
      out += c;
      return;
    }
    if (line_start) {
      if (c == '#' || c == '-' || c == '+' || c == '=' || c == '>' || c == '~') {
        out += '\\';
        out += c;
        return;
      }
      if (is_digit(c)) {
        // "12." or "12)" opening a line would start an ordered list.
        std::size_t k = i;
        while (k < full_.size() && k - i < 10 && is_digit(full_[k]) && !code_[k]) ++k;
        if (k < full_.size() && (full_[k] == '.' || full_[k] == ')') && !code_[k]) escape_at_ = k;
      }
    }
    switch (c) {
      case '\\':
      case '`':
      case '*':
      case '[':
      case ']':
      case '<':
      case '>':
      case '|':
      case '~':
        out += '\\';
        out += c;
        return;
      case '#':
        if (heading_) {
          out += '\\';
          out += c;
          return;
        }
        break;
      case '_': {
        // Between two letters or digits an underscore cannot open or close emphasis.
        const bool inner = i > 0 && i + 1 < full_.size() && is_ascii_alnum(full_[i - 1]) &&
                           is_ascii_alnum(full_[i + 1]) && !code_[i - 1] && !code_[i + 1];
        if (!inner) out += '\\';
        out += c;
        return;
      }
      case '&':
        if (i + 1 < full_.size() && (full_[i + 1] == '#' || is_ascii_alpha(full_[i + 1]))) {
          out += '\\';
        }
        out += c;
        return;
      default:
        break;
    }
    out += c;
  }

  std::vector<Piece> pieces_;
  std::optional<std::string> soft_break_;
  bool heading_ = false;
  std::string full_;
  std::vector<std::size_t> starts_;
  std::vector<bool> code_;
  std::vector<bool> soft_;
  std::vector<bool> edge_blank_;
  bool at_line_start_ = true;
  std::size_t escape_at_ = std::string::npos;
};

std::vector<Piece> pieces_of(const std::vector<RichTextSpanView>& spans,
                             const PageFileLookup& file_of) {
  std::vector<Piece> out;
  for (const RichTextSpanView& span : spans) {
    Piece p;
    p.text = span.text;
    std::optional<std::string> href;
    std::optional<std::string> page_file;
    for (const InlineMarkView& mark : span.marks) {
      if (mark.kind == "inline_code") p.code = true;
      if (mark.kind == "href" && mark.href) href = mark.href;
      if (mark.kind == "page_link" && mark.target_page_id)
        page_file = file_of(*mark.target_page_id);
    }
    // A span cannot be two links: the page link, which this export can follow, wins.
    p.link = page_file ? page_file : href;
    if (p.text.empty()) continue;
    // Two code spans side by side would run their fences together: one piece of both.
    if (!out.empty() && out.back().code == p.code && out.back().link == p.link) {
      out.back().text += p.text;
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string render_inline(const BlockView& block, const PageFileLookup& file_of,
                          std::optional<std::string> soft_break, bool heading = false) {
  std::vector<Piece> pieces = pieces_of(block.rich_text, file_of);
  if (pieces.empty() && !block.text.empty()) pieces.push_back(Piece{block.text, false, {}});
  return InlineWriter(std::move(pieces), std::move(soft_break), heading).write();
}

std::string render_plain(std::string_view text, bool heading) {
  std::vector<Piece> pieces;
  if (!text.empty()) pieces.push_back(Piece{std::string(text), false, {}});
  std::optional<std::string> soft_break;
  if (!heading) soft_break = "\n";
  return InlineWriter(std::move(pieces), std::move(soft_break), heading).write();
}

std::string heading_line(int level, std::string content) {
  std::string out(static_cast<std::size_t>(level), '#');
  if (!content.empty()) out += " " + content;
  return out;
}

std::string fenced_code(std::string_view text) {
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(text) + 1), '`');
  return fence + "\n" + std::string(text) + "\n" + fence;
}

// Numbering and indentation of nested list items.
class ListLayout {
 public:
  void reset() { levels_.clear(); }

  // The line prefix of an item at `level` (clamped: a level cannot be skipped) and the indent
  // its continuation lines and nested items take.
  std::pair<std::string, std::string> item(std::uint32_t level, bool numbered) {
    const std::size_t l = std::min<std::size_t>(level, levels_.size());
    levels_.resize(l + 1);
    Level& here = levels_[l];
    const std::string indent = l == 0 ? "" : levels_[l - 1].child_indent;
    std::string marker;
    if (numbered) {
      here.number = here.numbered ? here.number + 1 : 1;
      here.numbered = true;
      marker = std::to_string(here.number) + ". ";
    } else {
      here.numbered = false;
      marker = "- ";
    }
    here.child_indent = indent + std::string(marker.size(), ' ');
    return {indent + marker, here.child_indent};
  }

 private:
  struct Level {
    std::string child_indent;
    int number = 0;
    bool numbered = false;
  };
  std::vector<Level> levels_;
};

}  // namespace

std::string escape_markdown_text(std::string_view text) { return render_plain(text, false); }

std::string render_page_markdown(const PageView& page, const PageFileLookup& file_of) {
  std::vector<std::string> parts;  // rendered blocks
  std::vector<bool> list_item;     // whether each part is a list item
  ListLayout lists;
  bool previous_was_item = false;

  auto add = [&](std::string text, bool item) {
    parts.push_back(std::move(text));
    list_item.push_back(item);
    previous_was_item = item;
  };

  if (page.blocks.empty() || block_kind_from_storage(page.blocks.front().kind) != BlockKind::Title)
    add(heading_line(1, render_plain(page.title, true)), false);

  for (const BlockView& block : page.blocks) {
    const std::optional<BlockKind> kind = block_kind_from_storage(block.kind);
    const bool item = kind == BlockKind::BulletedListItem || kind == BlockKind::NumberedListItem ||
                      kind == BlockKind::Todo;
    if (item && !previous_was_item) lists.reset();
    if (!kind || *kind == BlockKind::Paragraph) {
      std::string text = render_inline(block, file_of, std::string("\n"));
      // An empty paragraph has no form in Markdown; it holds nothing to keep.
      if (!text.empty()) add(std::move(text), false);
      continue;
    }
    switch (*kind) {
      case BlockKind::Title:
      case BlockKind::Heading1:
        add(heading_line(1, render_inline(block, file_of, std::nullopt, true)), false);
        break;
      case BlockKind::Heading2:
        add(heading_line(2, render_inline(block, file_of, std::nullopt, true)), false);
        break;
      case BlockKind::Heading3:
        add(heading_line(3, render_inline(block, file_of, std::nullopt, true)), false);
        break;
      case BlockKind::BulletedListItem:
      case BlockKind::NumberedListItem:
      case BlockKind::Todo: {
        auto [prefix, indent] =
            lists.item(block.list_level.value_or(0), *kind == BlockKind::NumberedListItem);
        std::string line = prefix;
        if (*kind == BlockKind::Todo) line += block.checked == true ? "[x] " : "[ ] ";
        const std::string text = render_inline(block, file_of, "\n" + indent);
        line += text;
        // A marker alone ends without its blank, except a to-do's box, which needs it.
        if (text.empty() && *kind != BlockKind::Todo) line.pop_back();
        add(std::move(line), true);
        break;
      }
      case BlockKind::Quote: {
        const std::string text = render_inline(block, file_of, std::string("\n> "));
        add(text.empty() ? ">" : "> " + text, false);
        break;
      }
      case BlockKind::Code:
        add(fenced_code(block.text), false);
        break;
      case BlockKind::Divider:
        add("---", false);
        break;
      case BlockKind::PageLink: {
        const std::optional<std::string> file =
            block.target_page_id ? file_of(*block.target_page_id) : std::nullopt;
        const std::string label = render_plain(block.text, false);
        if (file) {
          add("[" + label + "](" + link_destination(*file) + ")", false);
        } else {
          add("[[" + label + "]]", false);
        }
        break;
      }
      case BlockKind::Paragraph:
        break;
    }
  }

  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += list_item[i] && list_item[i - 1] ? "\n" : "\n\n";
    out += parts[i];
  }
  out += "\n";
  return out;
}

std::string render_page_list(const std::vector<PageSummary>& pages, std::string_view index_page_id,
                             const PageFileLookup& file_of) {
  std::string list;
  for (const PageSummary& page : pages) {
    if (page.id == index_page_id) continue;
    const auto file = file_of(page.id);
    if (!file) continue;
    list += "- [" + render_plain(page.title, false) + "](" + link_destination(*file) + ")\n";
  }
  if (list.empty()) return "";
  return std::string(kPageListMarker) + "\n\n## Pages\n\n" + list;
}

}  // namespace kelmo::tools
