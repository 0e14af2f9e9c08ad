#pragma once
// Helpers between block inputs and block views.

#include <string>
#include <string_view>
#include <vector>

#include "kelmo/model/block_kind.h"
#include "kelmo/model/inputs.h"
#include "kelmo/model/views.h"

namespace kelmo {

// The input's rich text when it has a span; otherwise one unmarked span of its plain text.
std::vector<RichTextSpanInput> rich_text_from_input(const BlockInput& input);
// The concatenated span texts when there is a span; otherwise the plain text.
std::string block_text_from_input(const BlockInput& input);

RichTextSpanInput span_input_from_view(const RichTextSpanView& span);
BlockInput block_view_as_input(const BlockView& view);
// An input of the kind's storage name holding `text`, everything else absent or empty.
BlockInput text_block_input(BlockKind kind, std::string_view text);

}  // namespace kelmo
