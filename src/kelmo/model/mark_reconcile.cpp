/*
 * Works out which mark changes turn the marks a text has into the desired ones. current_char_marks
 * spreads the attributes of runs over single characters, and plan_mark_edits compares the result
 * with the desired state, one key at a time, joining neighbouring differences into edits over
 * half-open ranges.
 */
#include "kelmo/model/mark_reconcile.h"

namespace kelmo {

std::string_view mark_key_name(MarkKey key) {
  switch (key) {
    case MarkKey::InlineCode:
      return "inline_code";
    case MarkKey::PageLink:
      return "page_link";
    case MarkKey::Href:
      return "href";
  }
  return "";
}

std::optional<MarkKey> mark_key_from_name(std::string_view name) {
  for (MarkKey k : kMarkKeys) {
    if (mark_key_name(k) == name) return k;
  }
  return std::nullopt;
}

CharMarks::CharMarks(std::size_t n) {
  for (auto& v : values) v.resize(n);
}

void CharMarks::set(MarkKey key, std::size_t start, std::size_t count,
                    const nlohmann::json& value) {
  auto& v = (*this)[key];
  // Characters past the end are skipped, so a range that is too long is clipped.
  for (std::size_t i = start; i < start + count && i < v.size(); ++i) v[i] = value;
}

CharMarks current_char_marks(std::span<const AttributedRun> runs) {
  std::size_t n = 0;
  for (const auto& run : runs) n += char_count(run.text);
  CharMarks out(n);
  std::size_t offset = 0;
  for (const auto& run : runs) {
    const std::size_t len = char_count(run.text);
    if (run.attributes.is_object()) {
      for (MarkKey k : kMarkKeys) {
        auto it = run.attributes.find(std::string(mark_key_name(k)));
        // A null attribute counts as no mark, the same as a missing one.
        if (it != run.attributes.end() && !it->is_null()) out.set(k, offset, len, *it);
      }
    }
    offset += len;
  }
  return out;
}

std::vector<MarkEdit> plan_mark_edits(const CharMarks& current, const CharMarks& desired) {
  std::vector<MarkEdit> edits;
  const std::size_t n = desired.size();
  for (MarkKey k : kMarkKeys) {
    const auto& cur = current[k];
    const auto& des = desired[k];
    // Characters beyond the current text read as unmarked, so they can need a mark but never an
    // unmark.
    const auto cur_at = [&](std::size_t i) -> const MarkValue& {
      static const MarkValue kNone;
      return i < cur.size() ? cur[i] : kNone;
    };
    const auto needs_unmark = [&](std::size_t i) {
      const MarkValue& c = cur_at(i);
      return c.has_value() && (!des[i].has_value() || *des[i] != *c);
    };
    const auto needs_mark = [&](std::size_t i) {
      const MarkValue& c = cur_at(i);
      return des[i].has_value() && (!c.has_value() || *c != *des[i]);
    };
    // Unmarks are listed before marks for each key. A link changed from A to B over [2, 5) gives
    // an unmark of [2, 5), then a mark with B; the other order would clear the new value.
    for (std::size_t i = 0; i < n;) {
      if (!needs_unmark(i)) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && needs_unmark(j)) ++j;
      edits.push_back({MarkEdit::Op::Unmark, k, i, j, nullptr});
      i = j;
    }
    for (std::size_t i = 0; i < n;) {
      if (!needs_mark(i)) {
        ++i;
        continue;
      }
      // A run also ends where the value changes: hrefs a, a, b give marks over [0, 2) and [2, 3).
      std::size_t j = i + 1;
      while (j < n && needs_mark(j) && *des[j] == *des[i]) ++j;
      edits.push_back({MarkEdit::Op::Mark, k, i, j, *des[i]});
      i = j;
    }
  }
  return edits;
}

}  // namespace kelmo
