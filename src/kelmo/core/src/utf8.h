#pragma once
// Small UTF-8 helpers shared by the configuration and persistence code.

#include <string_view>

namespace kelmo::detail {

bool is_valid_utf8(std::string_view text);

// Removes leading and trailing Unicode White_Space. Bytes that are not valid UTF-8 are not
// whitespace and stop the trim.
std::string_view trim_white_space(std::string_view text);

// True when some character is White_Space or a control character (general category Cc), or
// when the text is not valid UTF-8.
bool has_space_or_control(std::string_view text);

}  // namespace kelmo::detail
