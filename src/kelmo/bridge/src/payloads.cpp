/*
 * Turns a parsed JSON body into the typed payload of a command, or into a DecodeError whose
 * message says what was wrong. Each decode_payload specialisation with fields lists their keys,
 * lets fields_of check the body's shape and line the values up by index, then runs one reader per
 * field. A body may be an object with named keys or an array with the values in the listed order.
 * The first failure ends the decoding, and shape errors and missing fields are reported before
 * wrong value types.
 */
#include "kelmo/bridge/payloads.h"

#include <array>
#include <span>
#include <string_view>

#include "kelmo/model/json_fields.h"

namespace kelmo::bridge {

using nlohmann::json;

namespace {

// How a value is named in a type error, without quoting strings back (they may be huge).
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    // Numbers and booleans are short enough to quote, so -3 is named as integer `-3`.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    default: return "a value";
  }
}

DecodeError invalid_type(const json& value, std::string_view expected) {
  return {"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

// A JSON key and whether it may be left out. Its position in the array handed to fields_of is also
// its index for KELMO_READ and its place in the array form.
struct Field {
  std::string_view key;
  bool optional;
};

// One pointer per field, null for a missing (or null) optional field. Checks the body's shape
// and the presence of required fields; the value types are checked by the readers below.
template <size_t N>
DecodeResult<std::array<const json*, N>> fields_of(const json& body, std::string_view type_name,
                                                   const std::array<Field, N>& fields) {
  // The pointers refer into body and copy nothing, so body must outlive the result. Entries start
  // as null, which is what a skipped optional field keeps.
  std::array<const json*, N> out{};
  std::string expected = "struct " + std::string(type_name);
  if (body.is_object()) {
    for (size_t i = 0; i < N; ++i) {
      auto it = body.find(fields[i].key);
      // A null value counts as absent only for an optional field. A required field that is null
      // still gets a pointer, so its reader reports a wrong type rather than a missing field. Keys
      // that are not listed are ignored.
      if (it == body.end() || (fields[i].optional && it->is_null())) {
        if (!fields[i].optional) return DecodeError{"missing field `" + std::string(fields[i].key) + "`"};
        continue;
      }
      out[i] = &*it;
    }
    return out;
  }
  if (body.is_array()) {
    // The array form has no names to tell what was left out, so optional fields need a place too,
    // filled with null if unused. For two fields, ["abc", null] passes, while ["abc"] fails with
    // "invalid length 1, expected struct SearchTextPayload with 2 elements".
    if (body.size() != N) {
      return DecodeError{"invalid length " + std::to_string(body.size()) + ", expected " +
                         expected + " with " + std::to_string(N) +
                         (N == 1 ? " element" : " elements")};
    }
    for (size_t i = 0; i < N; ++i) {
      const json& item = body[i];
      out[i] = fields[i].optional && item.is_null() ? nullptr : &item;
    }
    return out;
  }
  return invalid_type(body, expected);
}

// For required fields only: it dereferences value without a check, relying on fields_of to have
// returned an error if the field was missing.
DecodeResult<std::string> read_string(const json* value) {
  if (value->is_string()) return value->get<std::string>();
  return invalid_type(*value, "a string");
}

// A null pointer, meaning the field was missing or JSON null, gives an empty optional. An empty
// string is kept as a present value.
DecodeResult<std::optional<std::string>> read_optional_string(const json* value) {
  if (value == nullptr) return std::optional<std::string>();
  if (value->is_string()) return std::optional<std::string>(value->get<std::string>());
  return invalid_type(*value, "a string");
}

// A list of host model values; the element decoder's message names the failing index.
template <auto Decode>
auto read_list(const json* value)
    -> DecodeResult<std::vector<typename decltype(Decode(std::declval<const json&>()))::value_type>> {
  // Checked here so that a value that is no array gets the same wording as the other readers' type
  // errors.
  if (!value->is_array()) return invalid_type(*value, "a sequence");
  auto items = decode_json_array(*value, Decode);
  if (!items) return DecodeError{items.error().message()};
  return std::move(*items);
}

// The JSON parser stores non-negative integers as unsigned, so 20 is accepted. A negative one such
// as -1 is the right type but out of range and gets "invalid value"; 20.0 is a floating point
// number and gets "invalid type".
DecodeResult<std::optional<std::uint64_t>> read_optional_u64(const json* value) {
  if (value == nullptr) return std::optional<std::uint64_t>();
  if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
  if (value->is_number_integer()) {
    return DecodeError{"invalid value: integer `" + value->dump() + "`, expected u64"};
  }
  return invalid_type(*value, "u64");
}

DecodeResult<KelmoSettings> read_settings(const json* value) {
  // This order must match targets below, since the loop pairs the two by index. All three fields
  // are optional, so {} decodes to settings with none of them set.
  static constexpr std::array<Field, 3> kFields{
      {{"server_url", true}, {"sync_token", true}, {"last_viewed_page_id", true}}};
  auto fields = fields_of(*value, "KelmoSettings", kFields);
  if (!fields) return fields.error();
  KelmoSettings settings;
  std::optional<std::string>* targets[3] = {&settings.server_url, &settings.sync_token,
                                            &settings.last_viewed_page_id};
  for (size_t i = 0; i < 3; ++i) {
    auto text = read_optional_string((*fields)[i]);
    if (!text) return text.error();
    *targets[i] = std::move(*text);
  }
  return settings;
}

}  // namespace

// Each decoder names its fields once, in declaration order (which the array form follows).
#define KELMO_FIELDS(type, ...)                                                   \
  static constexpr auto kFields = std::to_array<Field>({__VA_ARGS__});           \
  auto fields_result = fields_of(body, #type, kFields);                          \
  if (!fields_result) return fields_result.error();                              \
  const auto& f = *fields_result;                                                \
  type out;

// The braces give each use its own scope, so value can be declared again by the next one. The
// index is the field's position in KELMO_FIELDS, and the reader must suit that field's optional
// flag: read_string must not be used on an optional field, whose pointer may be null.
#define KELMO_READ(target, reader, index)                 \
  {                                                       \
    auto value = reader(f[index]);                        \
    if (!value) return value.error();                     \
    out.target = std::move(*value);                       \
  }

template <>
DecodeResult<EmptyPayload> decode_payload<EmptyPayload>(const json& body) {
  // Members of the object are not looked at, so {"x":1} is accepted like {}. In the array form
  // only [] passes.
  if (body.is_object()) return EmptyPayload{};
  if (body.is_array()) {
    if (body.empty()) return EmptyPayload{};
    return DecodeError{"invalid length " + std::to_string(body.size()) +
                       ", expected struct EmptyPayload with 0 elements"};
  }
  return invalid_type(body, "struct EmptyPayload");
}

template <>
DecodeResult<GetWorkspacePayload> decode_payload<GetWorkspacePayload>(const json& body) {
  KELMO_FIELDS(GetWorkspacePayload, {"pageId", true})
  KELMO_READ(page_id, read_optional_string, 0)
  return out;
}

template <>
DecodeResult<ReadNotePayload> decode_payload<ReadNotePayload>(const json& body) {
  KELMO_FIELDS(ReadNotePayload, {"pageId", false})
  KELMO_READ(page_id, read_string, 0)
  return out;
}

template <>
DecodeResult<UpdateNotePayload> decode_payload<UpdateNotePayload>(const json& body) {
  // As an array this reads ["p1", null, []]: page p1, no expected update time and an empty list of
  // actions.
  KELMO_FIELDS(UpdateNotePayload, {"pageId", false}, {"expectedUpdatedAt", true},
               {"actions", false})
  KELMO_READ(page_id, read_string, 0)
  KELMO_READ(expected_updated_at, read_optional_string, 1)
  KELMO_READ(actions, read_list<&decode_note_action>, 2)
  return out;
}

template <>
DecodeResult<UpdatePagePayload> decode_payload<UpdatePagePayload>(const json& body) {
  KELMO_FIELDS(UpdatePagePayload, {"pageId", false}, {"expectedRevision", true},
               {"mutations", false})
  KELMO_READ(page_id, read_string, 0)
  KELMO_READ(expected_revision, read_optional_string, 1)
  KELMO_READ(mutations, read_list<&decode_page_mutation>, 2)
  return out;
}

template <>
DecodeResult<UpdatePageBlocksPayload> decode_payload<UpdatePageBlocksPayload>(const json& body) {
  KELMO_FIELDS(UpdatePageBlocksPayload, {"pageId", false}, {"expectedUpdatedAt", true},
               {"blocks", false})
  KELMO_READ(page_id, read_string, 0)
  KELMO_READ(expected_updated_at, read_optional_string, 1)
  KELMO_READ(blocks, read_list<&decode_block_input>, 2)
  return out;
}

template <>
DecodeResult<CreatePagePayload> decode_payload<CreatePagePayload>(const json& body) {
  // {}, {"title":null} and [null] all give a payload without a title, but [] fails because the
  // array form needs one element.
  KELMO_FIELDS(CreatePagePayload, {"title", true})
  KELMO_READ(title, read_optional_string, 0)
  return out;
}

template <>
DecodeResult<DeletePagePayload> decode_payload<DeletePagePayload>(const json& body) {
  KELMO_FIELDS(DeletePagePayload, {"pageId", false})
  KELMO_READ(page_id, read_string, 0)
  return out;
}

template <>
DecodeResult<SearchPagesPayload> decode_payload<SearchPagesPayload>(const json& body) {
  KELMO_FIELDS(SearchPagesPayload, {"query", false})
  KELMO_READ(query, read_string, 0)
  return out;
}

template <>
DecodeResult<SearchTextPayload> decode_payload<SearchTextPayload>(const json& body) {
  // The limit is only checked to be an unsigned integer. No upper bound or default is applied
  // here, and a missing one stays an empty optional.
  KELMO_FIELDS(SearchTextPayload, {"query", false}, {"limit", true})
  KELMO_READ(query, read_string, 0)
  KELMO_READ(limit, read_optional_u64, 1)
  return out;
}

template <>
DecodeResult<GetBacklinksPayload> decode_payload<GetBacklinksPayload>(const json& body) {
  KELMO_FIELDS(GetBacklinksPayload, {"pageId", false})
  KELMO_READ(page_id, read_string, 0)
  return out;
}

template <>
DecodeResult<UpdateLastViewedPagePayload> decode_payload<UpdateLastViewedPagePayload>(
    const json& body) {
  // A missing or null pageId is valid and leaves page_id empty; any other value that is not a
  // string is refused.
  KELMO_FIELDS(UpdateLastViewedPagePayload, {"pageId", true})
  KELMO_READ(page_id, read_optional_string, 0)
  return out;
}

template <>
DecodeResult<UpdateSettingsPayload> decode_payload<UpdateSettingsPayload>(const json& body) {
  // The outer field is required while the fields inside it are optional: {"settings":{}} decodes,
  // {} gives a missing field, and {"settings":null} gives an invalid type.
  KELMO_FIELDS(UpdateSettingsPayload, {"settings", false})
  KELMO_READ(settings, read_settings, 0)
  return out;
}

template <>
DecodeResult<VerifySyncServerPayload> decode_payload<VerifySyncServerPayload>(const json& body) {
  KELMO_FIELDS(VerifySyncServerPayload, {"serverUrl", false}, {"syncToken", false})
  KELMO_READ(server_url, read_string, 0)
  KELMO_READ(sync_token, read_string, 1)
  return out;
}

}  // namespace kelmo::bridge
