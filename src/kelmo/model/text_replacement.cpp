/*
 * Finds the one replacement that turns an old text into a new one by stripping their common prefix
 * and suffix, counted in characters.
 */
#include "kelmo/model/text_replacement.h"

#include <algorithm>

#include "kelmo/model/unicode.h"

namespace kelmo {

std::optional<TextReplacement> minimal_text_replacement(std::string_view old_text,
                                                        std::string_view new_text) {
  if (old_text == new_text) return std::nullopt;
  const std::u32string a = to_chars(old_text);
  const std::u32string b = to_chars(new_text);
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  // The suffix may not reach into the prefix: for aa to aaa, p is 2 and limit 0, so one a is
  // inserted at 2.
  const std::size_t limit = std::min(a.size() - p, b.size() - p);
  std::size_t s = 0;
  while (s < limit && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;

  TextReplacement r;
  r.offset = p;
  r.delete_count = a.size() - p - s;
  r.insert = from_chars(std::u32string_view(b).substr(p, b.size() - p - s));
  // Different ill-formed bytes can decode to the same characters.
  if (r.delete_count == 0 && r.insert.empty()) return std::nullopt;
  return r;
}

}  // namespace kelmo
