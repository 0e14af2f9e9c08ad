#pragma once
// Debug renderings shared by the engine's types and messages.

#include <string>
#include <string_view>

namespace zuvo {

// The text between double quotation marks, with quotes, backslashes and control characters
// escaped (\" \\ \n \r \t \0, others as \u{hex}); invalid UTF-8 bytes as \x{hex}.
std::string debug_quote(std::string_view text);

}  // namespace zuvo
