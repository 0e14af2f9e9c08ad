#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace kelmo {

// The stored value of a link to a page that does not exist: it keeps the target id and a fixed
// title, {"target_page_id": id, "target_title": title}. Readers show the live title again as soon
// as a page with that id exists.
nlohmann::json unresolved_page_link_value(std::string_view page_id, std::string_view title);

}  // namespace kelmo
