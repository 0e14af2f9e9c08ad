#pragma once

#include <string>
#include <string_view>

namespace kelmo {

// Lower-cases the text (full Unicode mapping) and keeps ASCII letters and digits; every run of
// other characters between kept ones becomes one "-". Empty results give "untitled".
std::string slugify(std::string_view text);

}  // namespace kelmo
