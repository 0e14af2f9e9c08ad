#pragma once
// Pages as small Markdown notes: one line (or one fenced region) per block, a fixed set of line
// prefixes, no inline formatting. Rendering and parsing are not inverse: adjacent paragraphs merge
// and numbered items always render as "1. ".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/model/inputs.h"
#include "kelmo/model/views.h"

namespace kelmo {

// Indentation is capped at this many levels so that a corrupt level cannot blow up a note.
inline constexpr std::uint32_t kMaxRenderedListLevel = 100;

std::string block_markdown(const BlockView& view);
NoteBlock note_block_from_block_view(const BlockView& view);
// A page as a note: its blocks' Markdown joined with "\n".
NoteSnapshot note_snapshot_from_page(const PageView& page);

// Never fails and never returns an empty list (an empty note is one empty paragraph).
std::vector<BlockInput> parse_note_markdown(std::string_view markdown);
// The text after "N. " when the line starts with one or more ASCII digits then ". ".
std::optional<std::string_view> numbered_list_item_text(std::string_view line);

}  // namespace kelmo
