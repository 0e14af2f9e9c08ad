#pragma once
// Text primitives on UTF-8 strings. Every offset the model exposes counts Unicode scalar values
// ("characters"); ill-formed bytes count as one character each and never stop a walk.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo/common/utf8.h"

namespace kelmo {

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
using zuvo::is_valid_utf8;

// Decodes the character at `pos` and advances past it; an ill-formed byte yields U+FFFD.
char32_t next_char(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

std::u32string to_chars(std::string_view text);
std::string from_chars(std::u32string_view chars);
std::size_t char_count(std::string_view text);

bool is_unicode_whitespace(char32_t c);
// Removes leading and trailing White_Space characters.
std::string_view trim_whitespace(std::string_view text);
std::string_view trim_start_whitespace(std::string_view text);
bool is_blank(std::string_view text);
// True when some character is White_Space or a control character (general category Cc), or
// when the text is not valid UTF-8.
bool has_space_or_control(std::string_view text);

// Full Unicode lower-casing, locale independent (one character may become several).
std::string to_lower(std::string_view text);

// Lower-cased text together with, for every character boundary k of `lowered`, the character
// boundary of the source it comes from: `start_of[k]` rounds down and `end_of[k]` rounds up when
// k falls inside the expansion of one source character.
struct LoweredText {
  std::string lowered;
  std::vector<std::size_t> start_of;
  std::vector<std::size_t> end_of;
};
LoweredText to_lower_mapped(std::string_view text);

}  // namespace kelmo
