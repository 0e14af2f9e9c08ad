/*
 * Parses JSON while a callback follows the parser's events, so that a key repeated within one
 * object is noted although the finished value holds it once.
 */
#include "strict_json.h"

#include <set>
#include <vector>

namespace kelmo::detail {

StrictJson parse_noting_duplicate_keys(std::string_view text) {
  StrictJson out;
  // One set of keys per open object.
  std::vector<std::set<std::string>> open_objects;
  auto on_event = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty() && !out.duplicate_key) {
      const auto& key = parsed.get_ref<const std::string&>();
      // Only the innermost object's set is consulted, so {"a":{"a":1}} passes while {"a":1,"a":2}
      // records "a".
      if (!open_objects.back().insert(key).second) out.duplicate_key = key;
    }
    return true;
  };
  out.value = nlohmann::json::parse(text.begin(), text.end(), on_event);
  return out;
}

}  // namespace kelmo::detail
