#pragma once
// The smallest single edit turning one text into another: keep the longest common prefix and
// suffix (in characters) and replace what lies between. Concurrent edits elsewhere in the text
// then survive a merge untouched.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelmo {

struct TextReplacement {
  std::size_t offset = 0;        // characters
  std::size_t delete_count = 0;  // characters removed at `offset`, first
  std::string insert;            // then inserted at `offset`
  bool operator==(const TextReplacement&) const = default;
};

// Nothing when the texts are equal.
std::optional<TextReplacement> minimal_text_replacement(std::string_view old_text,
                                                        std::string_view new_text);

}  // namespace kelmo
