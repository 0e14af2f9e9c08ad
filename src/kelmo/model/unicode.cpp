/*
 * Walks UTF-8 text one code point at a time and builds trimming, counting, character checks and
 * lower-casing on top of that, with ICU supplying the Unicode data. The loops that step by
 * character go through next_char, which yields U+FFFD for ill-formed input and moves forward on
 * each call, so they end on any bytes. Lower-casing takes a byte-wise path for ASCII text and ICU
 * otherwise. The mapped variant also records, in characters as next_char counts them, where each
 * lowered character came from.
 */
#include "kelmo/model/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>

#include <climits>

namespace kelmo {

// Requires pos < s.size(), since the first byte is read unchecked. A failed sequence consumes just
// its first byte, so the bytes E2 82 41 give U+FFFD, U+FFFD, then 'A'.
char32_t next_char(std::string_view s, std::size_t& pos) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms of ASCII, and F5 upwards would exceed U+10FFFF, so
  // they fall to the last branch along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // Must precede the loop, which reads up to pos + len - 1.
  if (pos + len > s.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Catches what the bit patterns let through: E0 80 80 decodes to 0, below the three-byte minimum
  // 0x800, and ED A0 80 decodes to the surrogate 0xD800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  // Guarantees well-formed output; a replaced value takes three bytes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string to_chars(std::string_view text) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_char(text, pos));
  return out;
}

std::string from_chars(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) next_char(text, pos);
  return n;
}

bool is_unicode_whitespace(char32_t c) {
  // The ASCII White_Space characters: tab to carriage return, and space.
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_start_whitespace(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes on a copy, so pos still points at the first non-blank character when the loop
    // breaks.
    std::size_t next = pos;
    if (!is_unicode_whitespace(next_char(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_whitespace(std::string_view text) {
  text = trim_start_whitespace(text);
  // Walk forward remembering the end of the last non-blank character; UTF-8 is not reversible
  // cheaply when ill-formed bytes may appear.
  std::size_t end = 0;
  // For "a b" followed by two spaces, end finishes at 3; for all-blank text it stays 0 and the
  // result is empty.
  for (std::size_t pos = 0; pos < text.size();) {
    if (!is_unicode_whitespace(next_char(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

// Blank once the leading white space is gone: no need to find the end of the last word.
bool is_blank(std::string_view text) { return trim_start_whitespace(text).empty(); }

bool has_space_or_control(std::string_view text) {
  // Without this check ill-formed bytes would pass, because next_char turns them into U+FFFD,
  // which is neither white space nor a control character.
  if (!is_valid_utf8(text)) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_char(text, pos);
    if (is_unicode_whitespace(c) || u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR)
      return true;
  }
  return false;
}

namespace {

// ICU takes 32-bit lengths; larger inputs are far beyond any request body and are lower-cased
// in chunks split at character boundaries.
constexpr std::size_t kChunk = 1u << 30;

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Lower-casing ASCII text maps A-Z and nothing else, one character to one.
void append_ascii_lower(std::string_view text, std::string& out) {
  const std::size_t at = out.size();
  out.append(text);
  for (std::size_t i = at; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

// Appends to out. The caller keeps text within kChunk so that its size fits int32_t.
bool lower_icu(std::string_view text, std::string& out, icu::Edits* edits) {
  UErrorCode ec = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, edits, ec);
  return U_SUCCESS(ec);
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    append_ascii_lower(text, out);
    return out;
  }
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t cut = text.size();
    // text[cut] is the first byte of the next chunk; stepping back while it is a continuation byte
    // keeps a character whole.
    if (cut > kChunk) {
      cut = kChunk;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      // A run of nothing but continuation bytes would leave an empty chunk and loop forever.
      if (cut == 0) cut = kChunk;
    }
    // A chunk ICU fails on is appended with its case unchanged.
    if (!lower_icu(text.substr(0, cut), out, nullptr)) out.append(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return out;
}

// Both tables are indexed by lowered character, plus one entry for the end, and hold source
// character positions. start_of maps where a range begins, end_of where it stops. U+0130 followed
// by "x" lowers to three characters, giving start_of 0,0,1,2 and end_of 0,1,1,2, so a match on the
// first lowered character alone still covers the whole source character.
LoweredText to_lower_mapped(std::string_view text) {
  LoweredText r;
  if (is_ascii(text)) {
    append_ascii_lower(text, r.lowered);
    r.start_of.resize(text.size() + 1);
    for (std::size_t k = 0; k <= text.size(); ++k) r.start_of[k] = k;
    r.end_of = r.start_of;
    return r;
  }
  icu::Edits edits;
  // The edits describe a single ICU call, so text is not chunked here as in to_lower.
  if (text.size() > kChunk || !lower_icu(text, r.lowered, &edits)) {
    // Fall back to the identity mapping rather than failing a search.
    r.lowered = std::string(text);
    std::size_t n = char_count(text);
    for (std::size_t k = 0; k <= n; ++k) {
      r.start_of.push_back(k);
      r.end_of.push_back(k);
    }
    return r;
  }
  std::string_view lowered = r.lowered;
  std::size_t src_chars = 0;
  UErrorCode ec = U_ZERO_ERROR;
  icu::Edits::Iterator it = edits.getFineIterator();
  while (it.next(ec)) {
    // Edits report byte offsets and lengths, while the tables count characters.
    std::size_t n_src = char_count(text.substr(it.sourceIndex(), it.oldLength()));
    std::size_t n_dst = char_count(lowered.substr(it.destinationIndex(), it.newLength()));
    if (!it.hasChange()) {
      for (std::size_t k = 0; k < n_dst; ++k) {
        r.start_of.push_back(src_chars + k);
        r.end_of.push_back(src_chars + k);
      }
    } else {
      // Positions inside a changed span have no exact source counterpart, so starts round down to
      // the span's beginning and ends round up to its end.
      for (std::size_t k = 0; k < n_dst; ++k) {
        r.start_of.push_back(src_chars);
        r.end_of.push_back(k == 0 ? src_chars : src_chars + n_src);
      }
    }
    src_chars += n_src;
  }
  // The closing entry lets a range that reaches the end of the lowered text be mapped.
  r.start_of.push_back(src_chars);
  r.end_of.push_back(src_chars);
  return r;
}

}  // namespace kelmo
