/*
 * Renders blocks as markdown and parses markdown back into blocks. On the way out,
 * note_snapshot_from_page renders each block with block_markdown and joins the results with line
 * breaks. On the way in, parse_note_markdown normalizes line ends, handles code fences itself, and
 * asks classify_line about each other non-blank line; lines that match no block form collect in a
 * pending paragraph until something ends it. The two directions are not exact inverses: a title,
 * for example, comes back as a first-level heading.
 */
#include "kelmo/model/note_markdown.h"

#include <algorithm>
#include <cstdint>

#include "kelmo/model/block_input.h"
#include "kelmo/model/block_kind.h"
#include "kelmo/model/unicode.h"

namespace kelmo {
namespace {

std::string indent_for(const BlockView& view) {
  // Two spaces per level, the same step that classify_line uses to read the level back; deeper
  // levels are capped.
  const std::uint32_t level = std::min(view.list_level.value_or(0), kMaxRenderedListLevel);
  return std::string(static_cast<std::size_t>(level) * 2, ' ');
}

// Lines split at "\n" with a "\r" before it dropped; a final line break adds no empty line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::string block_markdown(const BlockView& view) {
  const std::string& text = view.text;
  const auto kind = block_kind_from_storage(view.kind);
  // A kind that is not recognized is shown as its plain text instead of failing.
  if (!kind) return text;
  switch (*kind) {
    case BlockKind::Title:
    case BlockKind::Heading1:
      return "# " + text;
    case BlockKind::Heading2:
      return "## " + text;
    case BlockKind::Heading3:
      return "### " + text;
    case BlockKind::BulletedListItem:
      return indent_for(view) + "- " + text;
    case BlockKind::NumberedListItem:
      return indent_for(view) + "1. " + text;
    case BlockKind::Todo:
      return indent_for(view) + "- [" + (view.checked == true ? "x" : " ") + "] " + text;
    case BlockKind::Quote: {
      std::string out;
      // Each line gets its own marker, so "a\nb" becomes "> a\n> b". Parsing that gives two quote
      // blocks, one per line.
      for (std::string_view line : text_lines(text)) {
        if (!out.empty()) out += "\n";
        out += "> ";
        out += line;
      }
      return out;
    }
    case BlockKind::Code:
      return "```\n" + text + "\n```";
    case BlockKind::Divider:
      return "---";
    case BlockKind::PageLink:
      // The title of the target wins over the block's own text, which is used when the title is
      // unset or blank.
      if (view.target_title && !is_blank(*view.target_title))
        return "[[" + *view.target_title + "]]";
      return "[[" + text + "]]";
    case BlockKind::Paragraph:
      return text;
  }
  return text;
}

NoteBlock note_block_from_block_view(const BlockView& view) {
  return NoteBlock{view.id, view.kind, view.text, block_markdown(view), view.checked};
}

NoteSnapshot note_snapshot_from_page(const PageView& page) {
  NoteSnapshot note;
  note.id = page.id;
  note.title = page.title;
  note.updated_at = page.updated_at;
  note.revision = page.revision;
  for (const BlockView& b : page.blocks) {
    NoteBlock nb = note_block_from_block_view(b);
    // Tests the block count and not the markdown, since a first block with empty text must still
    // be followed by a line break.
    if (!note.blocks.empty()) note.markdown += "\n";
    note.markdown += nb.markdown;
    note.blocks.push_back(std::move(nb));
  }
  return note;
}

std::optional<std::string_view> numbered_list_item_text(std::string_view line) {
  // Everything before the first ". " must be digits: "12. Milk" gives "Milk", while "v1. Milk"
  // gives nothing. The number itself is not kept.
  const std::size_t dot = line.find(". ");
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  for (std::size_t i = 0; i < dot; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  }
  return line.substr(dot + 2);
}

namespace {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

BlockInput list_item(BlockKind kind, std::string_view text, std::uint32_t level) {
  BlockInput b = text_block_input(kind, trim_whitespace(text));
  b.list_level = level;
  return b;
}

// The block a non-blank line stands for, or nothing when it is paragraph text.
std::optional<BlockInput> classify_line(std::string_view line) {
  // Only spaces count towards the level, two for each: three spaces give level 1, and a leading
  // tab gives level 0.
  std::size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  // Levels beyond 32 bits cannot be stored; such indentation is absurd anyway.
  const auto level = static_cast<std::uint32_t>(std::min<std::size_t>(indent / 2, UINT32_MAX));
  const std::string_view r = trim_start_whitespace(line);

  if (r == "---" || r == "***" || r == "___") return text_block_input(BlockKind::Divider, "");
  if (r.starts_with("### "))
    return text_block_input(BlockKind::Heading3, trim_whitespace(r.substr(4)));
  if (r.starts_with("## "))
    return text_block_input(BlockKind::Heading2, trim_whitespace(r.substr(3)));
  if (r.starts_with("# "))
    return text_block_input(BlockKind::Heading1, trim_whitespace(r.substr(2)));
  if (r.starts_with("> ")) return text_block_input(BlockKind::Quote, trim_whitespace(r.substr(2)));
  // The checkbox forms must be tested before the plain bullet, because "- [ ] x" also starts with
  // "- ". The marker is six characters long, hence substr(6).
  if (starts_with_any(r, {"- [ ] ", "* [ ] "})) {
    BlockInput b = list_item(BlockKind::Todo, r.substr(6), level);
    b.checked = false;
    return b;
  }
  if (starts_with_any(r, {"- [x] ", "- [X] ", "* [x] ", "* [X] "})) {
    BlockInput b = list_item(BlockKind::Todo, r.substr(6), level);
    b.checked = true;
    return b;
  }
  if (starts_with_any(r, {"- ", "* "}))
    return list_item(BlockKind::BulletedListItem, r.substr(2), level);
  if (auto rest = numbered_list_item_text(r)) {
    return list_item(BlockKind::NumberedListItem, *rest, level);
  }
  // "[[Plan]]" has 8 characters, so the inner text is the 4 from offset 2. Brackets around nothing
  // but whitespace are left as paragraph text.
  if (r.size() >= 4 && r.starts_with("[[") && r.ends_with("]]")) {
    const std::string_view inner = trim_whitespace(r.substr(2, r.size() - 4));
    if (!inner.empty()) {
      BlockInput b = text_block_input(BlockKind::PageLink, inner);
      b.target_title = std::string(inner);
      return b;
    }
  }
  return std::nullopt;
}

// Joins the waiting lines into one paragraph and empties the list, so a second call in a row adds
// nothing.
void flush_paragraph_block(std::vector<BlockInput>& out, std::vector<std::string_view>& pending) {
  if (pending.empty()) return;
  std::string text;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i > 0) text += "\n";
    text += pending[i];
  }
  out.push_back(text_block_input(BlockKind::Paragraph, text));
  pending.clear();
}

std::string normalize_line_ends(std::string_view markdown) {
  std::string out;
  out.reserve(markdown.size());
  for (std::size_t i = 0; i < markdown.size(); ++i) {
    // Both "\r\n" and a lone "\r" become one "\n", so "a\r\nb\rc" turns into "a\nb\nc" and no
    // blank line appears between a and b.
    if (markdown[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < markdown.size() && markdown[i + 1] == '\n') ++i;
    } else {
      out.push_back(markdown[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<BlockInput> parse_note_markdown(std::string_view markdown) {
  // The lines and the pending paragraph are views into this string, so it has to live until the
  // last flush.
  const std::string text = normalize_line_ends(markdown);
  std::vector<std::string_view> lines;
  for (std::string_view rest = text;;) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  std::vector<BlockInput> out;
  std::vector<std::string_view> pending;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = trim_whitespace(lines[i]);
    if (t.empty()) {
      flush_paragraph_block(out, pending);
      continue;
    }
    // The rest of the opening fence line is dropped. Code lines keep their indentation and are not
    // classified; the block ends at a line that trims to exactly three backticks, or at the end of
    // the input if there is none.
    if (t.starts_with("```")) {
      flush_paragraph_block(out, pending);
      std::string code;
      std::size_t j = i + 1;
      for (; j < lines.size() && trim_whitespace(lines[j]) != "```"; ++j) {
        // Compares positions instead of testing whether code is empty, so that a blank first line
        // of code is kept.
        if (j > i + 1) code += "\n";
        code += lines[j];
      }
      out.push_back(text_block_input(BlockKind::Code, code));
      i = j;  // the closing fence, or past the end
      continue;
    }
    // Gets the untrimmed line because its indentation sets the list level; paragraph text uses the
    // trimmed one.
    if (auto block = classify_line(lines[i])) {
      flush_paragraph_block(out, pending);
      out.push_back(std::move(*block));
    } else {
      pending.push_back(t);
    }
  }
  flush_paragraph_block(out, pending);
  // The result is never empty: blank input gives one empty paragraph, which the replace action
  // relies on when it takes the first block.
  if (out.empty()) out.push_back(text_block_input(BlockKind::Paragraph, ""));
  return out;
}

}  // namespace kelmo
