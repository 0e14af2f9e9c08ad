/*
 * Turns text into a slug of lower-case ASCII letters, digits and single hyphens, or untitled when
 * nothing is left. Each run of other characters, accented letters included, becomes one hyphen,
 * with none at either end: Héllo, World! gives h-llo-world.
 */
#include "kelmo/model/slugify.h"

#include "kelmo/model/unicode.h"

namespace kelmo {

std::string slugify(std::string_view text) {
  const std::string lowered = to_lower(text);
  std::string out;
  bool after_separator = false;
  for (std::size_t pos = 0; pos < lowered.size();) {
    char32_t c = next_char(lowered, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(static_cast<char>(c));
      after_separator = false;
    } else {
      if (!out.empty() && !after_separator) out.push_back('-');
      after_separator = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "untitled" : out;
}

}  // namespace kelmo
