#pragma once
// Reading of the data directory's JSON files, which must not repeat a key within an object: a
// plain parse would keep one of the two values without a word.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelmo::detail {

struct StrictJson {
  nlohmann::json value;
  // The first key found twice in one object, if any.
  std::optional<std::string> duplicate_key;
};

// Throws what nlohmann::json::parse throws for text that is not JSON.
StrictJson parse_noting_duplicate_keys(std::string_view text);

}  // namespace kelmo::detail
