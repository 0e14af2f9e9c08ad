/*
 * Builds and reads the values that link text to a page, finds linked ranges in a text and looks up
 * pages by title. A link value is either a plain id string or an object with target_page_id;
 * page_link_target accepts both, and page_link_ranges_to compares targets through it.
 */
#include "kelmo/model/page_links.h"

#include "kelmo/model/title.h"
#include "kelmo/model/unicode.h"

namespace kelmo {

nlohmann::json unresolved_page_link_value(std::string_view page_id, std::string_view title) {
  return nlohmann::json{{"target_page_id", std::string(page_id)},
                        {"target_title", std::string(title)}};
}

std::optional<std::string> page_link_target(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    auto it = value.find("target_page_id");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::vector<std::pair<std::size_t, std::size_t>> page_link_ranges_to(
    std::span<const AttributedRun> runs, std::string_view page_id) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t offset = 0;
  for (const AttributedRun& run : runs) {
    const std::size_t len = char_count(run.text);
    if (run.attributes.is_object()) {
      auto it = run.attributes.find("page_link");
      // A value without a usable target yields nullopt, which equals no id. Ranges are half-open
      // and count characters, not bytes: a run ab followed by a linked cd gives 2 to 4.
      if (it != run.attributes.end() && page_link_target(*it) == page_id && len > 0) {
        ranges.emplace_back(offset, offset + len);
      }
    }
    offset += len;
  }
  return ranges;
}

std::string page_link_name(std::string_view title) { return clean_title(title); }

std::optional<std::size_t> find_page_by_title(std::span<const std::optional<std::string>> titles,
                                              std::string_view name) {
  // The first match wins when titles differ only in case.
  const std::string wanted = to_lower(name);
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (titles[i] && to_lower(*titles[i]) == wanted) return i;
  }
  return std::nullopt;
}

}  // namespace kelmo
