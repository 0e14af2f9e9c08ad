#include "kelmo/model/page_links.h"

#include <string>

namespace kelmo {

nlohmann::json unresolved_page_link_value(std::string_view page_id, std::string_view title) {
  return nlohmann::json{{"target_page_id", std::string(page_id)},
                        {"target_title", std::string(title)}};
}

}  // namespace kelmo
