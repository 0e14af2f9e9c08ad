/*
 * Checks and trims UTF-8 text by stepping through it character by character with ICU's macros. The
 * public functions first turn away texts whose length does not fit ICU's int32_t index, then walk
 * with next_char or prev_char, where a negative character means a broken sequence.
 */
#include "utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace kelmo::detail {
namespace {

// Decodes the character at i (advancing i); a negative value marks an invalid sequence.
UChar32 next_char(std::string_view text, int32_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  UChar32 c;
  // Moves i on even over a broken sequence, so loops that call this always reach the end.
  U8_NEXT(s, i, length, c);
  return c;
}

UChar32 prev_char(std::string_view text, int32_t& i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  UChar32 c;
  // Needs i above 0 on entry, which the end > begin test in trim_white_space ensures.
  U8_PREV(s, 0, i, c);
  return c;
}

// ICU's macros index with int32_t; longer texts are never whitespace-trimmed or accepted.
bool too_long(std::string_view text) {
  return text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
}

bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  if (too_long(text)) return false;
  int32_t i = 0;
  while (i < static_cast<int32_t>(text.size())) {
    if (next_char(text, i) < 0) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  if (too_long(text)) return text;
  int32_t begin = 0;
  const auto size = static_cast<int32_t>(text.size());
  while (begin < size) {
    // Decoding moves a copy, so begin stays in front of the first character that is not a space.
    // For "  a " begin stops at 2 and end at 3, leaving "a".
    int32_t next = begin;
    if (!is_space(next_char(text, next))) break;
    begin = next;
  }
  int32_t end = size;
  while (end > begin) {
    int32_t prev = end;
    if (!is_space(prev_char(text, prev))) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool has_space_or_control(std::string_view text) {
  // Counts as a hit, in line with is_valid_utf8 rejecting such a text.
  if (too_long(text)) return true;
  int32_t i = 0;
  while (i < static_cast<int32_t>(text.size())) {
    UChar32 c = next_char(text, i);
    if (c < 0 || is_space(c) || u_charType(c) == U_CONTROL_CHAR) return true;
  }
  return false;
}

}  // namespace kelmo::detail
