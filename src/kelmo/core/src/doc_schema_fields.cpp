// The lenient field readers of the workspace's maps, and JSON values as engine values.
#include <cerrno>

#include "kelmo/core/doc_schema.h"
#include "kelmo/model/page_order.h"

namespace kelmo {

// Translates a model error into the matching core error. Only the invalid-shape and
// block-not-found kinds carry their detail over as it stands. A JSON error passes on its finished
// message, and a missing block id needs no text. A failed random source has no errno here, so it
// becomes an I/O error with EIO.
KelmoError from_model_error(const ModelError& error) {
  switch (error.kind) {
    case ModelErrorKind::Json:
      return KelmoError::json(error.message());
    case ModelErrorKind::InvalidShape:
      return KelmoError::invalid_shape(error.detail);
    case ModelErrorKind::MissingBlockId:
      return KelmoError::missing_block_id();
    case ModelErrorKind::BlockNotFound:
      return KelmoError::block_not_found(error.detail);
    case ModelErrorKind::Random:
      return KelmoError::io_errno(EIO);
  }
  // Reached only by a kind outside the listed enumerators; the switch has no default, so a
  // compiler that checks enum switches can point out a kind added later.
  return KelmoError::json(error.message());
}

// Fills out[i] with the entry of keys[i] in a single pass over the map, so out needs at least as
// many slots as keys. A slot whose key is absent is left untouched, which is why callers should
// pass empty slots.
void read_map_entries(const zuvo::ZuvoMap& map, std::span<const std::string_view> keys,
                      std::span<std::optional<zuvo::ValueOrContainer>> out) {
  struct Pass {
    std::span<const std::string_view> keys;
    std::span<std::optional<zuvo::ValueOrContainer>> out;
  } pass{keys, out};
  // Captures one pointer, so that the callback needs no allocation.
  map.for_each([p = &pass](std::string_view key, const zuvo::ValueOrContainer& v) {
    for (std::size_t i = 0; i < p->keys.size(); ++i) {
      if (p->keys[i] == key) {
        p->out[i].emplace(v);
        // Stops at the first match: with the keys {"id", "id"} only the first slot would be
        // filled.
        return;
      }
    }
  });
}

// Reads several strings at once, first from the plain values and then, only if a container was
// met, through string_field. A key that is missing or holds some other plain type ends as an empty
// slot, not as an error.
void read_string_fields(const zuvo::ZuvoMap& map, std::span<const std::string_view> keys,
                        std::span<std::optional<std::string>> out) {
  bool any_container = false;
  map.read_fields(keys, [&](std::span<const zuvo::ZuvoValue* const> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Clears what the caller left in the slot; the second pass takes an empty slot to mean "not
      // read yet".
      out[i].reset();
      if (values[i] == nullptr) continue;
      if (values[i]->as_container()) {
        any_container = true;
      } else if (const auto* s = values[i]->as_string()) {
        out[i] = *s;
      }
    }
  });
  if (!any_container) return;
  // Rare: a text container where a string belongs reads as its content.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Retries all empty slots rather than remembering which one held the container; a missing key
    // or a number simply comes out empty again.
    if (!out[i]) out[i] = string_field(map, keys[i]);
  }
}

// Accepts a plain string, or a container whose deep value is a string. Nothing is converted: a
// stored number 5 gives no value rather than "5", and a container whose deep value is a map or
// list gives none either.
std::optional<std::string> string_entry(const std::optional<zuvo::ValueOrContainer>& entry) {
  if (!entry) return std::nullopt;
  if (const zuvo::ZuvoValue* plain = entry->as_value()) {
    if (const auto* s = plain->as_string()) return *s;
    return std::nullopt;
  }
  zuvo::ZuvoValue deep = entry->get_deep_value();
  if (const auto* s = deep.as_string()) return *s;
  return std::nullopt;
}

// Unlike string_entry this never looks inside a container: an entry that is not a plain value
// counts as absent.
std::optional<std::int64_t> i64_entry(const std::optional<zuvo::ValueOrContainer>& entry) {
  if (!entry || !entry->as_value()) return std::nullopt;
  return entry->as_value()->as_i64();
}

// Keeps "not stored" apart from a stored false, so that the caller can choose its own default.
std::optional<bool> bool_entry(const std::optional<zuvo::ValueOrContainer>& entry) {
  if (!entry || !entry->as_value()) return std::nullopt;
  return entry->as_value()->as_bool();
}

// Returns the text container's handle, not its content, so that the caller can read its runs or
// edit it in place.
std::optional<zuvo::ZuvoText> text_entry(const std::optional<zuvo::ValueOrContainer>& entry) {
  if (!entry) return std::nullopt;
  return entry->as_text();
}

std::optional<std::string> string_field(const zuvo::ZuvoMap& map, std::string_view key) {
  return string_entry(map.get(key));
}

std::optional<std::int64_t> i64_field(const zuvo::ZuvoMap& map, std::string_view key) {
  return i64_entry(map.get(key));
}

// Takes no key because it reads "checked" and nothing else.
std::optional<bool> bool_field(const zuvo::ZuvoMap& block) {
  return bool_entry(block.get("checked"));
}

// May write: when "blocks" is absent or is not a list, a new empty list is inserted under that
// key. A reader that must leave the page unchanged uses existing_blocks instead.
KelmoResult<zuvo::ZuvoList> blocks(zuvo::ZuvoMap page) {
  if (auto list = existing_blocks(page)) return *list;
  return into_kelmo(page.insert_container("blocks", zuvo::ZuvoList::new_detached()));
}

// An absent entry and one of another type look the same to the caller: both give no list.
std::optional<zuvo::ZuvoList> existing_blocks(const zuvo::ZuvoMap& page) {
  if (auto v = page.get("blocks")) return v->as_list();
  return std::nullopt;
}

// Creates on demand like blocks(): if "text" holds no text container, an empty one is inserted
// there, and nothing of the old entry is carried into it.
KelmoResult<zuvo::ZuvoText> block_text(zuvo::ZuvoMap block) {
  if (auto text = existing_block_text(block)) return *text;
  return into_kelmo(block.insert_container("text", zuvo::ZuvoText::new_detached()));
}

std::optional<zuvo::ZuvoText> existing_block_text(const zuvo::ZuvoMap& block) {
  return text_entry(block.get("text"));
}

// Encodes the container's own id as unpadded base64url, which keeps it printable within a block
// id. A container without an id gives an empty string.
std::string encoded_container_id(const zuvo::ContainerHandle& container) {
  auto id = container.id();
  if (!id) return std::string();
  return base64url_nopad(id->to_bytes());
}

// Lists the blocks in list order and, on the way, stores an id in each block that has none or a
// blank one, so even a lookup can change the document. If such a write fails the call stops, and
// ids stored for earlier blocks stay.
KelmoResult<std::vector<ExistingBlock>> collect_existing_blocks(const zuvo::ZuvoList& list) {
  std::vector<ExistingBlock> out;
  const std::uint32_t n = list.len();
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto element = list.get(i);
    // Elements that are not maps are skipped but still count towards the index: a list of map,
    // number, map gives blocks with list_index 0 and 2, so the index can be used on the list
    // itself.
    if (!element) continue;
    auto map = element->as_map();
    if (!map) continue;
    std::optional<std::string> id = string_field(*map, "id");
    if (!id || is_blank(*id)) {
      // Derived from the container's id instead of drawn at random, so the same container gets the
      // same block id whenever this is worked out again.
      id = "legacy-" + encoded_container_id(*map);
      ZUVO_TRY(into_kelmo(map->insert("id", *id)));
    }
    // Has to be read before the map is moved into the result below.
    std::optional<std::int64_t> position = i64_field(*map, "position");
    out.push_back(ExistingBlock{std::move(*id), std::move(*map), i, position});
  }
  return out;
}

// Sorts through separate keys: keys[i] describes existing[i], and display_order returns indexes
// into that array. Each block is moved out by its index, so an index must not occur twice in the
// order.
KelmoResult<std::vector<ExistingBlock>> collect_ordered_blocks(const zuvo::ZuvoList& list) {
  ZUVO_ASSIGN_OR_RETURN(auto existing, collect_existing_blocks(list));
  std::vector<BlockOrderKey> keys;
  keys.reserve(existing.size());
  for (const auto& b : existing) {
    keys.push_back(BlockOrderKey{b.position, b.list_index, b.id});
  }
  std::vector<ExistingBlock> ordered;
  ordered.reserve(existing.size());
  for (std::size_t i : display_order(keys)) ordered.push_back(std::move(existing[i]));
  return ordered;
}

// Goes through collect_existing_blocks, so a block that had no id can be found by its derived one.
// Among blocks sharing an id the first in list order wins, and no match is a success with an empty
// result.
KelmoResult<std::optional<ExistingBlock>> find_existing_block(const zuvo::ZuvoList& list,
                                                              std::string_view id) {
  ZUVO_ASSIGN_OR_RETURN(auto existing, collect_existing_blocks(list));
  for (auto& b : existing) {
    if (b.id == id) return std::optional<ExistingBlock>(std::move(b));
  }
  return std::optional<ExistingBlock>();
}

std::vector<AttributedRun> text_runs(const zuvo::ZuvoText& text) {
  std::vector<AttributedRun> runs;
  for (auto& delta : text.to_delta()) {
    AttributedRun run;
    run.text = std::move(delta.insert);
    if (delta.attributes) {
      for (const auto& [key, value] : *delta.attributes) {
        // An attribute set to null counts as not set: a run with bold true and link null keeps
        // only bold.
        if (!value.is_null()) run.attributes[key] = value.to_json_value();
      }
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// Converts recursively, so nested arrays and objects become nested engine values.
zuvo::ZuvoValue zuvo_value_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return zuvo::ZuvoValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return zuvo::ZuvoValue(j.get<std::int64_t>());
    // The JSON library tells unsigned from signed integers when parsing, so 5 arrives here and -5
    // in the case above; both become a signed 64-bit value.
    case nlohmann::json::value_t::number_unsigned:
      return zuvo::ZuvoValue(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return zuvo::ZuvoValue(j.get<double>());
    case nlohmann::json::value_t::string:
      return zuvo::ZuvoValue(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      zuvo::ZuvoListValue list;
      for (const auto& e : j) list.push_back(zuvo_value_from_json(e));
      return zuvo::ZuvoValue(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      zuvo::ZuvoMapValue map;
      for (const auto& [k, v] : j.items()) map.emplace(k, zuvo_value_from_json(v));
      return zuvo::ZuvoValue(std::move(map));
    }
    // JSON null ends here, as do the library's binary and discarded types, and gives a
    // default-constructed value.
    default:
      return zuvo::ZuvoValue();
  }
}

}  // namespace kelmo
