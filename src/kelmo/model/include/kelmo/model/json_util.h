#pragma once
// Small helpers for the JSON forms of model values.

#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

namespace kelmo {

template <typename J, typename T>
J json_or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// A model value as the sorted-key JSON that command answers and event payloads use: built
// directly when the value converts to it, otherwise through the ordered form.
template <typename T>
nlohmann::json to_sorted_json(const T& value) {
  if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
    return nlohmann::json(value);
  } else {
    return nlohmann::json(nlohmann::ordered_json(value));
  }
}

}  // namespace kelmo
