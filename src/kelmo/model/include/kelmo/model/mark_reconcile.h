#pragma once
// Reconciling the workspace's three inline marks of a block text with what the client sent,
// character by character, so that only characters whose mark really changes get an operation
// and marks written concurrently elsewhere survive.
//
// Mark values are handled as JSON images of the stored values: `true` for "inline_code", the URL
// string for "href", a page id string or an unresolved-link map for "page_link". A JSON null
// counts as no mark. Marks of other keys are never looked at.

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kelmo/model/inputs.h"
#include "kelmo/model/title.h"
#include "kelmo/model/unicode.h"
#include "zuvo/common/result.h"

namespace kelmo {

// In reconciliation order.
enum class MarkKey { InlineCode = 0, PageLink = 1, Href = 2 };
inline constexpr std::array<MarkKey, 3> kMarkKeys{MarkKey::InlineCode, MarkKey::PageLink,
                                                  MarkKey::Href};
std::string_view mark_key_name(MarkKey key);
std::optional<MarkKey> mark_key_from_name(std::string_view name);

using MarkValue = std::optional<nlohmann::json>;

// One mark value per character, for each of the three keys.
struct CharMarks {
  std::array<std::vector<MarkValue>, 3> values;

  explicit CharMarks(std::size_t n = 0);
  std::size_t size() const { return values[0].size(); }
  std::vector<MarkValue>& operator[](MarkKey k) { return values[static_cast<std::size_t>(k)]; }
  const std::vector<MarkValue>& operator[](MarkKey k) const {
    return values[static_cast<std::size_t>(k)];
  }
  void set(MarkKey key, std::size_t start, std::size_t count, const nlohmann::json& value);
};

// One run of a text's rich-text delta: its text and its attributes (an object, key -> value).
struct AttributedRun {
  std::string text;
  nlohmann::json attributes = nlohmann::json::object();
};

CharMarks current_char_marks(std::span<const AttributedRun> runs);

// What a "page_link" mark of the input asks for: the title is already cleaned.
struct PageLinkTarget {
  std::optional<std::string> target_page_id;
  std::string title;
};

// The desired mark of every character of the spans' concatenated text. `resolve` turns a page
// link request into the value to store (a page id string, or an unresolved-link map), and may
// fail with its own error type: `resolve(const PageLinkTarget&) -> zuvo::Result<json, E>`.
template <typename Resolve>
auto desired_char_marks(std::span<const RichTextSpanInput> spans, Resolve&& resolve)
    -> zuvo::Result<CharMarks,
                    typename std::invoke_result_t<Resolve&, const PageLinkTarget&>::error_type> {
  std::size_t n = 0;
  for (const auto& span : spans) n += char_count(span.text);
  CharMarks out(n);
  std::size_t offset = 0;
  for (const auto& span : spans) {
    const std::size_t len = char_count(span.text);
    for (const auto& mark : span.marks) {
      if (mark.kind == "href") {
        if (mark.href && !is_blank(*mark.href)) out.set(MarkKey::Href, offset, len, *mark.href);
      } else if (mark.kind == "inline_code") {
        out.set(MarkKey::InlineCode, offset, len, true);
      } else if (mark.kind == "page_link") {
        PageLinkTarget target;
        target.target_page_id = mark.target_page_id;
        target.title = clean_title(mark.target_title && !is_blank(*mark.target_title)
                                       ? std::string_view(*mark.target_title)
                                       : std::string_view(span.text));
        auto value = resolve(static_cast<const PageLinkTarget&>(target));
        if (!value) return std::move(value).error();
        out.set(MarkKey::PageLink, offset, len, *value);
      }
    }
    offset += len;
  }
  return out;
}

struct MarkEdit {
  enum class Op { Unmark, Mark };
  Op op = Op::Mark;
  MarkKey key = MarkKey::InlineCode;
  std::size_t start = 0;  // characters, half-open
  std::size_t end = 0;
  nlohmann::json value;  // for Mark
  bool operator==(const MarkEdit&) const = default;
};

// Per key in order: first unmark every maximal run of characters whose current mark is present
// and not the desired one, then mark every maximal run of characters that need the same desired
// value. Characters already carrying their desired value get nothing. `current` may be shorter
// than `desired` (missing entries count as unmarked); the text length is `desired.size()`.
std::vector<MarkEdit> plan_mark_edits(const CharMarks& current, const CharMarks& desired);

}  // namespace kelmo
