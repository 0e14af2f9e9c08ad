/*
 * Reads typed values out of parsed JSON and reports mismatches with the value found and the type
 * expected. open checks the outer shape once and wraps a pointer to the value; the accessors then
 * fetch a field with get and pass it to a decode_json function. A struct may come as an object,
 * read by key, or as an array, read by the position of the name in the list given to open. The
 * wrapped JSON must outlive the JsonFields, which does not copy it.
 */
#include "kelmo/model/json_fields.h"

#include <limits>

namespace kelmo {
namespace {

// Echoed strings are cut so that a hostile multi-megabyte value does not flood a message.
constexpr std::size_t kEchoLimit = 64;

std::string echo(const std::string& s) {
  if (s.size() <= kEchoLimit) return s;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so that no character is split. If a
  // three-byte character starts at byte 63, byte 64 is a continuation byte, and the cut moves to
  // 63 and leaves the character out.
  std::size_t cut = kEchoLimit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "...";
}

}  // namespace

std::string describe_json_value(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + j.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string \"" + echo(j.get_ref<const std::string&>()) + "\"";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "bytes";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unknown value";
}

ModelError invalid_json_type(const nlohmann::json& j, std::string_view expected) {
  return ModelError::json("invalid type: " + describe_json_value(j) + ", expected " +
                          std::string(expected));
}

ModelResult<std::string> decode_json_string(const nlohmann::json& j) {
  if (!j.is_string()) return invalid_json_type(j, "a string");
  return j.get<std::string>();
}

ModelResult<bool> decode_json_bool(const nlohmann::json& j) {
  if (!j.is_boolean()) return invalid_json_type(j, "a boolean");
  return j.get<bool>();
}

ModelResult<std::uint64_t> decode_json_u64(const nlohmann::json& j) {
  // The unsigned test must come first: is_number_integer is also true for unsigned numbers, and
  // one above the signed 64-bit maximum would turn negative when read as int64.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) {
    std::int64_t v = j.get<std::int64_t>();
    if (v < 0) {
      return ModelError::json("invalid value: integer `" + std::to_string(v) +
                              "`, expected a non-negative integer");
    }
    return static_cast<std::uint64_t>(v);
  }
  // Floating point numbers end here too, so 1.0 is refused even though its value is whole.
  return invalid_json_type(j, "a non-negative integer");
}

ModelResult<std::uint32_t> decode_json_u32(const nlohmann::json& j) {
  auto v = decode_json_u64(j);
  if (!v) return std::move(v).error();
  // The range is checked before narrowing; otherwise 4294967296 would silently become 0.
  if (*v > std::numeric_limits<std::uint32_t>::max()) {
    return ModelError::json("invalid value: integer `" + std::to_string(*v) +
                            "`, expected an integer of at most 4294967295");
  }
  return static_cast<std::uint32_t>(*v);
}

// Checks only the shape, not the keys: unknown keys in an object pass unnoticed and missing ones
// surface when an accessor asks for them. An array may be shorter than the field list but not
// longer, so an empty list admits only an empty array.
ModelResult<JsonFields> JsonFields::open(const nlohmann::json& value, std::string_view type_name,
                                         std::initializer_list<std::string_view> fields) {
  std::string expected = "struct " + std::string(type_name);
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return ModelError::json("invalid length " + std::to_string(value.size()) + ", expected " +
                              expected + " with at most " + std::to_string(fields.size()) +
                              " elements");
    }
  } else if (!value.is_object()) {
    return invalid_json_type(value, expected);
  }
  return JsonFields(&value, std::vector<std::string_view>(fields));
}

// A null pointer means the field is absent; a JSON null that is present comes back as a value. In
// an array, the third listed name reads element 2, and is absent when the array has only two
// elements.
const nlohmann::json* JsonFields::get(std::string_view key) const {
  if (value_->is_object()) {
    auto it = value_->find(std::string(key));
    return it == value_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == key) return i < value_->size() ? &(*value_)[i] : nullptr;
  }
  return nullptr;
}

ModelError JsonFields::missing(std::string_view key) {
  return ModelError::json("missing field `" + std::string(key) + "`");
}

// A field that is present but null is not reported as missing; it fails as "invalid type: null,
// expected a string".
ModelResult<std::string> JsonFields::required_string(std::string_view key) const {
  const nlohmann::json* v = get(key);
  if (v == nullptr) return missing(key);
  return located(key, decode_json_string(*v));
}

// Absent and null both give an empty optional, but a value of another type is still an error.
ModelResult<std::optional<std::string>> JsonFields::optional_string(std::string_view key) const {
  const nlohmann::json* v = get(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto s = located(key, decode_json_string(*v));
  if (!s) return std::move(s).error();
  return std::optional<std::string>(std::move(*s));
}

ModelResult<std::string> JsonFields::string_or_empty(std::string_view key) const {
  const nlohmann::json* v = get(key);
  if (v == nullptr || v->is_null()) return std::string();
  return located(key, decode_json_string(*v));
}

ModelResult<std::optional<bool>> JsonFields::optional_bool(std::string_view key) const {
  const nlohmann::json* v = get(key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  auto b = located(key, decode_json_bool(*v));
  if (!b) return std::move(b).error();
  return std::optional<bool>(*b);
}

ModelResult<std::optional<std::uint32_t>> JsonFields::optional_u32(std::string_view key) const {
  const nlohmann::json* v = get(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>();
  auto n = located(key, decode_json_u32(*v));
  if (!n) return std::move(n).error();
  return std::optional<std::uint32_t>(*n);
}

ModelResult<std::uint64_t> JsonFields::required_u64(std::string_view key) const {
  const nlohmann::json* v = get(key);
  if (v == nullptr) return missing(key);
  return located(key, decode_json_u64(*v));
}

}  // namespace kelmo
