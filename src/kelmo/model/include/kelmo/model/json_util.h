#pragma once
// Small helpers for writing optional values as JSON null.

#include <optional>

#include <nlohmann/json.hpp>

namespace kelmo {

template <typename J, typename T>
J json_or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace kelmo
