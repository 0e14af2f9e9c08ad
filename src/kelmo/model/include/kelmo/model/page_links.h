#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelmo/model/mark_reconcile.h"

namespace kelmo {

// The stored value of a link to a page that does not exist: it keeps the target id and a fixed
// title, {"target_page_id": id, "target_title": title}. Readers show the live title again as soon
// as a page with that id exists.
nlohmann::json unresolved_page_link_value(std::string_view page_id, std::string_view title);

// The page a "page_link" mark value points at: the map's "target_page_id", or the string itself.
std::optional<std::string> page_link_target(const nlohmann::json& value);

// The character ranges [start, end) of the runs whose "page_link" mark points at `page_id`, in
// order (one per run), so that deleting that page can freeze those links.
std::vector<std::pair<std::size_t, std::size_t>> page_link_ranges_to(
    std::span<const AttributedRun> runs, std::string_view page_id);

// The name a title link looks for: the title trimmed, "Untitled" when blank.
std::string page_link_name(std::string_view title);

// Index into `titles` (the pages' titles in ascending key order; absent for a page without one)
// of the first page whose title equals `name` after lower-casing both; nothing when none does.
std::optional<std::size_t> find_page_by_title(std::span<const std::optional<std::string>> titles,
                                              std::string_view name);

}  // namespace kelmo
