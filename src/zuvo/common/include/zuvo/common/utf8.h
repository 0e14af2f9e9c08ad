#pragma once
// UTF-8 checks used by decoders and debug renderings.

#include <cstddef>
#include <string_view>

namespace zuvo {

// Length of the valid UTF-8 sequence that starts at text[i] (1..4), or 0 when none starts there.
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

}  // namespace zuvo
