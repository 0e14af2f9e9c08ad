#pragma once

#include <string>
#include <string_view>

namespace kelmo {

inline constexpr std::string_view kUntitled = "Untitled";

// The text trimmed of whitespace; "Untitled" when nothing remains.
std::string clean_title(std::string_view text);

}  // namespace kelmo
