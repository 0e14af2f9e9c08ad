#pragma once
// Field-by-field reading of a JSON struct with clear, located errors. The model's input decoders
// use it, and so can the command payloads built on top of them.
//
//   ZUVO_ASSIGN_OR_RETURN(auto f, JsonFields::open(j, "BlockInput", {"id", "kind", ...}));
//   ZUVO_ASSIGN_OR_RETURN(input.kind, f.required_string("kind"));
//
// A struct is an object (unknown keys ignored) or an array of its values in field order (missing
// trailing values count as missing keys). Optional and defaulted fields accept missing or null.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kelmo/model/model_error.h"

namespace kelmo {

// "integer `5`", "string \"ab\"", "map", ... as used in type-mismatch messages.
std::string describe_json_value(const nlohmann::json& j);
ModelError invalid_json_type(const nlohmann::json& j, std::string_view expected);

ModelResult<std::string> decode_json_string(const nlohmann::json& j);
ModelResult<bool> decode_json_bool(const nlohmann::json& j);
ModelResult<std::uint64_t> decode_json_u64(const nlohmann::json& j);
ModelResult<std::uint32_t> decode_json_u32(const nlohmann::json& j);

// Decodes every element of an array with `decode`; the error names the failing index.
template <typename F>
auto decode_json_array(const nlohmann::json& j, F&& decode) -> ModelResult<
    std::vector<typename std::invoke_result_t<F&, const nlohmann::json&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const nlohmann::json&>::value_type;
  if (!j.is_array()) return invalid_json_type(j, "a sequence");
  std::vector<T> out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto item = decode(j[i]);
    if (!item) return std::move(item.error().within("[" + std::to_string(i) + "]"));
    out.push_back(std::move(*item));
  }
  return out;
}

class JsonFields {
 public:
  static ModelResult<JsonFields> open(const nlohmann::json& value, std::string_view type_name,
                                      std::initializer_list<std::string_view> fields);

  // The value under `key`; nullptr when missing. Null values are returned as they are.
  const nlohmann::json* get(std::string_view key) const;

  ModelResult<std::string> required_string(std::string_view key) const;
  ModelResult<std::optional<std::string>> optional_string(std::string_view key) const;
  ModelResult<std::string> string_or_empty(std::string_view key) const;
  ModelResult<std::optional<bool>> optional_bool(std::string_view key) const;
  ModelResult<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  ModelResult<std::uint64_t> required_u64(std::string_view key) const;

  // A required nested value decoded by `decode`.
  template <typename F>
  auto required(std::string_view key, F&& decode) const
      -> std::invoke_result_t<F&, const nlohmann::json&> {
    const nlohmann::json* v = get(key);
    if (v == nullptr) return missing(key);
    auto r = decode(*v);
    if (!r) r.error().within(key);
    return r;
  }

  // An array decoded element by element; missing or null gives an empty list.
  template <typename F>
  auto array_or_empty(std::string_view key, F&& decode) const
      -> decltype(decode_json_array(std::declval<const nlohmann::json&>(), decode)) {
    using R = decltype(decode_json_array(std::declval<const nlohmann::json&>(), decode));
    const nlohmann::json* v = get(key);
    if (v == nullptr || v->is_null()) return R(typename R::value_type{});
    auto r = decode_json_array(*v, decode);
    if (!r) r.error().within(key);
    return r;
  }

  // A required array decoded element by element.
  template <typename F>
  auto required_array(std::string_view key, F&& decode) const
      -> decltype(decode_json_array(std::declval<const nlohmann::json&>(), decode)) {
    const nlohmann::json* v = get(key);
    if (v == nullptr) return missing(key);
    auto r = decode_json_array(*v, decode);
    if (!r) r.error().within(key);
    return r;
  }

  static ModelError missing(std::string_view key);

 private:
  JsonFields(const nlohmann::json* value, std::vector<std::string_view> fields)
      : value_(value), fields_(std::move(fields)) {}

  template <typename T>
  ModelResult<T> located(std::string_view key, ModelResult<T> r) const {
    if (!r) r.error().within(key);
    return r;
  }

  const nlohmann::json* value_;
  std::vector<std::string_view> fields_;
};

}  // namespace kelmo
