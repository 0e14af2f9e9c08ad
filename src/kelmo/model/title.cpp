/*
 * Trims surrounding white space and turns a blank title into kUntitled.
 */
#include "kelmo/model/title.h"

#include "kelmo/model/unicode.h"

namespace kelmo {

std::string clean_title(std::string_view text) {
  std::string_view t = trim_whitespace(text);
  return std::string(t.empty() ? kUntitled : t);
}

}  // namespace kelmo
