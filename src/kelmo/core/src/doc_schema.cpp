/*
 * Reads, creates and repairs the layout of the workspace document: a meta map with the schema
 * version and index page id, and a map of pages, each with a list of block maps. Readers take a
 * missing or wrongly typed field as absent instead of failing. bootstrap_doc writes a new document
 * from fixed operations; ensure_bootstrap_doc repairs a document in a set order: version check,
 * index page, blocks page by page, version stamp, commit. Duplicate blocks are reported, not
 * removed. Maps, lists and texts are handles, so edits through a copy passed by value reach the
 * document.
 */
#include "kelmo/core/doc_schema.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>

#include "kelmo/model/block_render.h"
#include "kelmo/model/index_page.h"
#include "kelmo/model/page_order.h"
#include "kelmo/model/page_view.h"
#include "kelmo/model/rfc3339.h"
#include "kelmo/model/slugify.h"
#include "kelmo/model/text_replacement.h"
#include "kelmo/model/title.h"
#include "kelmo/model/unicode.h"
#include "kelmo/model/uuid.h"

namespace kelmo {

KelmoError from_model_error(const ModelError& error) {
  // There is no default case, so a compiler can warn when a kind is added without a mapping; the
  // return after the switch covers values outside the enumeration.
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
  return KelmoError::json(error.message());
}

// ---- Lenient readers ----

void read_map_entries(const zuvo::ZuvoMap& map, std::span<const std::string_view> keys,
                      std::span<std::optional<zuvo::ValueOrContainer>> out) {
  // `out` must be at least as long as `keys`. A key the map lacks leaves its slot as it was, so
  // callers must pass empty slots; if a key is listed twice, only its first slot is filled.
  struct Pass {
    std::span<const std::string_view> keys;
    std::span<std::optional<zuvo::ValueOrContainer>> out;
  } pass{keys, out};
  // Captures one pointer, so that the callback needs no allocation.
  map.for_each([p = &pass](std::string_view key, const zuvo::ValueOrContainer& v) {
    for (std::size_t i = 0; i < p->keys.size(); ++i) {
      if (p->keys[i] == key) {
        p->out[i].emplace(v);
        return;
      }
    }
  });
}

void read_string_fields(const zuvo::ZuvoMap& map, std::span<const std::string_view> keys,
                        std::span<std::optional<std::string>> out) {
  bool any_container = false;
  // The common case takes one pass over plain values. Containers are only noted here and read
  // afterwards through string_field; a value of another type, such as a number, leaves its slot
  // empty.
  map.read_fields(keys, [&](std::span<const zuvo::ZuvoValue* const> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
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
    if (!out[i]) out[i] = string_field(map, keys[i]);
  }
}

// A container counts as a string when its deep value is one, as with a text container. A map or
// list container reads as absent.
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

std::optional<std::int64_t> i64_entry(const std::optional<zuvo::ValueOrContainer>& entry) {
  // There is no deep read here as there is for strings: a container where the number belongs reads
  // as absent.
  if (!entry || !entry->as_value()) return std::nullopt;
  return entry->as_value()->as_i64();
}

std::optional<bool> bool_entry(const std::optional<zuvo::ValueOrContainer>& entry) {
  if (!entry || !entry->as_value()) return std::nullopt;
  return entry->as_value()->as_bool();
}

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

// Reads the "checked" key and no other, whatever the general name suggests.
std::optional<bool> bool_field(const zuvo::ZuvoMap& block) {
  return bool_entry(block.get("checked"));
}

// This may write: a page whose "blocks" entry is missing or not a list gets a new empty list. Code
// that must leave the document alone calls existing_blocks instead.
KelmoResult<zuvo::ZuvoList> blocks(zuvo::ZuvoMap page) {
  if (auto list = existing_blocks(page)) return *list;
  return into_kelmo(page.insert_container("blocks", zuvo::ZuvoList::new_detached()));
}

std::optional<zuvo::ZuvoList> existing_blocks(const zuvo::ZuvoMap& page) {
  if (auto v = page.get("blocks")) return v->as_list();
  return std::nullopt;
}

// Like blocks(), this creates what it does not find, here an empty text. existing_block_text is
// the variant that only reads.
KelmoResult<zuvo::ZuvoText> block_text(zuvo::ZuvoMap block) {
  if (auto text = existing_block_text(block)) return *text;
  return into_kelmo(block.insert_container("text", zuvo::ZuvoText::new_detached()));
}

std::optional<zuvo::ZuvoText> existing_block_text(const zuvo::ZuvoMap& block) {
  return text_entry(block.get("text"));
}

std::string encoded_container_id(const zuvo::ContainerHandle& container) {
  // A handle without an id gives an empty string, not an error.
  auto id = container.id();
  if (!id) return std::string();
  return base64url_nopad(id->to_bytes());
}

// Elements that are not maps are skipped, but list_index stays the element's true index in the
// list, so it can differ from the place in the result. A missing position is left absent here.
// Collecting can change the document, because blocks without an id are given one.
KelmoResult<std::vector<ExistingBlock>> collect_existing_blocks(const zuvo::ZuvoList& list) {
  std::vector<ExistingBlock> out;
  const std::uint32_t n = list.len();
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto element = list.get(i);
    if (!element) continue;
    auto map = element->as_map();
    if (!map) continue;
    std::optional<std::string> id = string_field(*map, "id");
    if (!id || is_blank(*id)) {
      // The id is derived from the container's id instead of being drawn at random, so the same
      // container always yields the same block id. repair_and_scan_page uses the same form, and
      // the two must stay alike.
      id = "legacy-" + encoded_container_id(*map);
      ZUVO_TRY(into_kelmo(map->insert("id", *id)));
    }
    std::optional<std::int64_t> position = i64_field(*map, "position");
    out.push_back(ExistingBlock{std::move(*id), std::move(*map), i, position});
  }
  return out;
}

KelmoResult<std::vector<ExistingBlock>> collect_ordered_blocks(const zuvo::ZuvoList& list) {
  ZUVO_ASSIGN_OR_RETURN(auto existing, collect_existing_blocks(list));
  std::vector<BlockOrderKey> keys;
  keys.reserve(existing.size());
  for (const auto& b : existing) {
    keys.push_back(BlockOrderKey{b.position, b.list_index, b.id});
  }
  std::vector<ExistingBlock> ordered;
  ordered.reserve(existing.size());
  // `keys` runs parallel to `existing`, so the indices returned fit both. The blocks are moved
  // out, which relies on each index coming up only once.
  for (std::size_t i : display_order(keys)) ordered.push_back(std::move(existing[i]));
  return ordered;
}

KelmoResult<std::optional<ExistingBlock>> find_existing_block(const zuvo::ZuvoList& list,
                                                              std::string_view id) {
  ZUVO_ASSIGN_OR_RETURN(auto existing, collect_existing_blocks(list));
  // When several blocks carry the same id, the first in list order is returned, not the first in
  // display order.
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
        // A null attribute counts as a mark that is not set, so it is left out of the run.
        if (!value.is_null()) run.attributes[key] = value.to_json_value();
      }
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

zuvo::ZuvoValue zuvo_value_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return zuvo::ZuvoValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return zuvo::ZuvoValue(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // The JSON parser stores a non-negative whole number such as 5 as unsigned, so ordinary
      // counts arrive here, while the engine's integers are signed.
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
    default:
      // A JSON null ends up here and becomes a default-constructed value.
      return zuvo::ZuvoValue();
  }
}

// ---- Pages ----

std::optional<std::string> title_by_page_id(const zuvo::ZuvoMap& pages, std::string_view id) {
  auto v = pages.get(id);
  if (!v) return std::nullopt;
  auto page = v->as_map();
  if (!page) return std::nullopt;
  return string_field(*page, "title");
}

// "First" means first in display order, not in the list. The lookup goes through blocks() and
// collect_ordered_blocks(), so it may create the list or fill in missing block ids.
KelmoResult<std::optional<zuvo::ZuvoMap>> first_title_block(zuvo::ZuvoMap page) {
  ZUVO_ASSIGN_OR_RETURN(auto list, blocks(page));
  ZUVO_ASSIGN_OR_RETURN(auto ordered, collect_ordered_blocks(list));
  for (auto& b : ordered) {
    auto type = string_field(b.block, "type");
    if (type && block_kind_from_storage(*type) == BlockKind::Title) {
      return std::optional<zuvo::ZuvoMap>(b.block);
    }
  }
  return std::optional<zuvo::ZuvoMap>();
}

// Two cases are kept apart: no title block at all gives nothing, while a title block without a
// text gives an empty string. page_title_from_blocks receives that difference.
KelmoResult<std::optional<std::string>> first_title_block_text(zuvo::ZuvoMap page) {
  ZUVO_ASSIGN_OR_RETURN(auto block, first_title_block(page));
  if (!block) return std::optional<std::string>();
  auto text = existing_block_text(*block);
  return std::optional<std::string>(text ? text->to_string() : std::string());
}

namespace {

// Writes a string value unless the key already holds exactly it, so that repeated repairs add
// nothing to the history.
KelmoResult<void> write_string_if_changed(zuvo::ZuvoMap& map, std::string_view key,
                                          const std::string& value) {
  auto v = map.get(key);
  if (v && v->as_value()) {
    if (const auto* s = v->as_value()->as_string(); s && *s == value) return {};
  }
  return into_kelmo(map.insert(key, value));
}

}  // namespace

// The title block's text and the stored title together decide the new title and slug. Call this
// after editing blocks; it neither changes "updated_at" nor commits.
KelmoResult<void> sync_page_title_from_blocks(zuvo::ZuvoMap page) {
  ZUVO_ASSIGN_OR_RETURN(auto text, first_title_block_text(page));
  PageTitle title = page_title_from_blocks(text, string_field(page, "title"));
  ZUVO_TRY(write_string_if_changed(page, "title", title.title));
  return write_string_if_changed(page, "slug", title.slug);
}

KelmoResult<void> touch_page(zuvo::ZuvoMap page) {
  // This writes on every call, so callers should first make sure that something changed.
  return into_kelmo(page.insert("updated_at", now_rfc3339()));
}

KelmoResult<PageSummary> page_summary(const zuvo::ZuvoMap& page) {
  // The indices below follow the order of these keys. The call at the end picks the overload that
  // takes PageFields, not this function again.
  auto read = string_fields<4>(page, {"id", "title", "slug", "updated_at"});
  PageFields fields;
  fields.id = std::move(read[0]);
  fields.title = std::move(read[1]);
  fields.slug = std::move(read[2]);
  fields.updated_at = std::move(read[3]);
  return from_model(kelmo::page_summary(fields));
}

KelmoResult<zuvo::ZuvoMap> append_block(zuvo::ZuvoMap page, BlockKind kind) {
  ZUVO_ASSIGN_OR_RETURN(auto list, blocks(page));
  ZUVO_ASSIGN_OR_RETURN(auto existing, collect_ordered_blocks(list));
  // The id is drawn before the block is pushed, so a failing random source leaves no half-built
  // block in the list.
  ZUVO_ASSIGN_OR_RETURN(std::string id, from_model(uuid_v4()));
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap block,
                        into_kelmo(list.push_container(zuvo::ZuvoMap::new_detached())));
  ZUVO_TRY(into_kelmo(block.insert("id", id)));
  ZUVO_TRY(into_kelmo(block.insert("type", std::string(storage_name(kind)))));
  // `existing` was collected before the push, so its size is the new block's position: on a page
  // with blocks at 0, 1 and 2 the new one gets 3.
  ZUVO_TRY(into_kelmo(block.insert("position", static_cast<std::int64_t>(existing.size()))));
  ZUVO_TRY(into_kelmo(block.insert_container("text", zuvo::ZuvoText::new_detached())));
  return block;
}

KelmoResult<zuvo::ZuvoMap> insert_page_with_id(zuvo::ZuvoMap pages, std::string_view id,
                                               std::string_view title) {
  // The time is read once, so a new page starts with equal "created_at" and "updated_at".
  const std::string now = now_rfc3339();
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page,
                        into_kelmo(pages.insert_container(id, zuvo::ZuvoMap::new_detached())));
  ZUVO_TRY(into_kelmo(page.insert("id", std::string(id))));
  ZUVO_TRY(into_kelmo(page.insert("title", std::string(title))));
  ZUVO_TRY(into_kelmo(page.insert("slug", slugify(title))));
  ZUVO_TRY(into_kelmo(page.insert("created_at", now)));
  ZUVO_TRY(into_kelmo(page.insert("updated_at", now)));
  ZUVO_TRY(into_kelmo(page.insert_container("blocks", zuvo::ZuvoList::new_detached())));
  // append_block counts the blocks already there, so the title block gets position 0 and the empty
  // paragraph position 1. A blank title leaves the title block's text empty, though the page's
  // "title" field still stores the string as given.
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap title_block, append_block(page, BlockKind::Title));
  if (!is_blank(title)) {
    ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoText text, block_text(title_block));
    ZUVO_TRY(into_kelmo(text.insert(0, title)));
  }
  ZUVO_TRY(append_block(page, BlockKind::Paragraph));
  return page;
}

// ---- Blocks ----

KelmoResult<BlockView> block_view(const zuvo::ZuvoMap& pages, const zuvo::ZuvoMap& block) {
  // All seven fields come from one pass over the block. The entries are read by index below, so
  // the order of these keys and the indices must change together.
  const auto entries = map_entries<7>(
      block, {"id", "type", "list_level", "checked", "target_page_id", "target_title", "text"});
  BlockData data;
  data.id = string_entry(entries[0]);
  data.type = string_entry(entries[1]);
  data.list_level = i64_entry(entries[2]);
  data.checked = bool_entry(entries[3]);
  data.target_page_id = string_entry(entries[4]);
  data.target_title = string_entry(entries[5]);
  if (auto text = text_entry(entries[6])) data.runs = text_runs(*text);
  TitleLookup title_of = [&pages](std::string_view id) { return title_by_page_id(pages, id); };
  return from_model(render_block_view(data, title_of));
}

// Characters outside the edit are not deleted and inserted again, so what is attached to them
// stays. Both steps use the same offset: with offset 4, a delete count of 2 and "abc" to insert,
// two units go at 4 and "abc" is then inserted at 4. Equal texts cause no operation at all.
KelmoResult<void> replace_text_minimal(zuvo::ZuvoText& text, std::string_view new_text) {
  auto edit = minimal_text_replacement(text.to_string(), new_text);
  if (!edit) return {};
  if (edit->delete_count > 0) {
    ZUVO_TRY(into_kelmo(text.delete_(static_cast<std::uint32_t>(edit->offset),
                                     static_cast<std::uint32_t>(edit->delete_count))));
  }
  if (!edit->insert.empty()) {
    ZUVO_TRY(into_kelmo(text.insert(static_cast<std::uint32_t>(edit->offset), edit->insert)));
  }
  return {};
}

// ---- Document ----

void configure_text_styles(zuvo::ZuvoDoc& doc) {
  zuvo::StyleConfigMap config = zuvo::StyleConfigMap::default_rich_text_config();
  // With Neither, text typed right before or after such a mark does not become part of it. These
  // entries are added to the default rich text configuration.
  config.insert("inline_code", zuvo::StyleExpand::Neither);
  config.insert("page_link", zuvo::StyleExpand::Neither);
  config.insert("href", zuvo::StyleExpand::Neither);
  doc.config_text_style(std::move(config));
}

// Treat the operations here as fixed. They are written under a shared peer id, so changing a
// value, the order or the number of operations would make new documents disagree with existing
// ones about what that peer wrote.
KelmoResult<zuvo::ZuvoDoc> bootstrap_doc() {
  zuvo::ZuvoDoc doc;
  doc.start_auto_commit();
  ZUVO_TRY(into_kelmo(doc.set_peer_id(BOOTSTRAP_PEER)));
  // Every device writes exactly these operations, in this order, so that two independently
  // bootstrapped workspaces share one index page after a merge.
  zuvo::ZuvoMap meta = doc.get_map(kMetaRoot);
  ZUVO_TRY(into_kelmo(meta.insert("schema_version", kSchemaVersion)));
  ZUVO_TRY(into_kelmo(meta.insert("index_page_id", std::string(kIndexPageId))));
  zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page, into_kelmo(pages.insert_container(
                                                kIndexPageId, zuvo::ZuvoMap::new_detached())));
  // A constant takes the place of the current time, because a clock value would differ between
  // devices and break the identical operations described above.
  const std::string epoch = "1970-01-01T00:00:00Z";
  ZUVO_TRY(into_kelmo(page.insert("id", std::string(kIndexPageId))));
  ZUVO_TRY(into_kelmo(page.insert("title", std::string(kIndexTitle))));
  ZUVO_TRY(into_kelmo(page.insert("slug", slugify(kIndexTitle))));
  ZUVO_TRY(into_kelmo(page.insert("created_at", epoch)));
  ZUVO_TRY(into_kelmo(page.insert("updated_at", epoch)));
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoList list, into_kelmo(page.insert_container(
                                                 "blocks", zuvo::ZuvoList::new_detached())));
  struct Initial {
    const char* id;
    const char* type;
    std::int64_t position;
    std::string_view text;
  };
  for (const Initial& b : {Initial{"index-title", "title", 0, kIndexTitle},
                           Initial{"index-body", "paragraph", 1, ""}}) {
    ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap block,
                          into_kelmo(list.push_container(zuvo::ZuvoMap::new_detached())));
    ZUVO_TRY(into_kelmo(block.insert("id", b.id)));
    ZUVO_TRY(into_kelmo(block.insert("type", b.type)));
    ZUVO_TRY(into_kelmo(block.insert("position", b.position)));
    ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoText text, into_kelmo(block.insert_container(
                                                   "text", zuvo::ZuvoText::new_detached())));
    // The body's text is created but gets no insert operation, since there is nothing to insert.
    if (!b.text.empty()) ZUVO_TRY(into_kelmo(text.insert(0, b.text)));
  }
  // The commit must come before the peer id changes, so that the operations above belong to the
  // shared peer. Later edits need a random id: two devices writing different edits as one peer
  // would use the same operation ids for different content.
  doc.commit();
  ZUVO_ASSIGN_OR_RETURN(zuvo::PeerID peer, from_model(random_runtime_peer_id()));
  ZUVO_TRY(into_kelmo(doc.set_peer_id(peer)));
  return doc;
}

KelmoResult<void> validate_supported_schema(const zuvo::ZuvoDoc& doc) {
  // A document without a version counts as version 0 and is accepted, as is any older one. Only a
  // version above kSchemaVersion is refused.
  const std::int64_t version = i64_field(doc.get_map(kMetaRoot), "schema_version").value_or(0);
  if (version > kSchemaVersion) {
    return KelmoError::unsupported_schema_version(version, kSchemaVersion);
  }
  return {};
}

namespace {

struct PageEntry {
  // The key in the pages map, which need not equal the page's own "id" field.
  std::string key;
  zuvo::ZuvoMap page;
};

// The page maps of "kelmo_pages" in ascending key order (entries that are not maps skipped).
std::vector<PageEntry> page_entries(const zuvo::ZuvoMap& pages) {
  // The entries are copied out first, so callers can add or delete pages while going through them.
  std::vector<PageEntry> out;
  pages.for_each([&](std::string_view key, const zuvo::ValueOrContainer& v) {
    if (auto map = v.as_map()) out.push_back(PageEntry{std::string(key), *map});
  });
  return out;
}

KelmoResult<bool> page_has_content(zuvo::ZuvoMap page) {
  ZUVO_ASSIGN_OR_RETURN(auto list, blocks(page));
  ZUVO_ASSIGN_OR_RETURN(auto ordered, collect_ordered_blocks(list));
  // One block with content is enough, so the loop stops at the first. Collecting the blocks may
  // already have filled in missing ids, even on a page that turns out to be empty.
  for (const auto& b : ordered) {
    BlockContentProbe probe;
    probe.type = string_field(b.block, "type");
    probe.checked = bool_field(b.block);
    probe.has_target_page_id = string_field(b.block, "target_page_id").has_value();
    probe.has_target_title = string_field(b.block, "target_title").has_value();
    if (auto text = existing_block_text(b.block)) probe.text = text->to_string();
    if (block_has_content(probe)) return true;
  }
  return false;
}

}  // namespace

// First makes sure that the page under kIndexPageId exists and carries that id, then clears up
// other pages with the index title: those without content are deleted, the rest are retitled.
// Last, the meta entry is pointed at the fixed id. Values already right are not written again, so
// opening a sound document adds nothing to its history here.
KelmoResult<void> canonicalize_index_page(zuvo::ZuvoDoc& doc) {
  zuvo::ZuvoMap meta = doc.get_map(kMetaRoot);
  zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);

  std::optional<zuvo::ZuvoMap> index_page;
  // An entry that is not a map leaves index_page empty and is handled like a missing one: a new
  // page goes in under the same key.
  if (auto v = pages.get(kIndexPageId)) index_page = v->as_map();
  if (index_page) {
    if (string_field(*index_page, "id") != kIndexPageId) {
      ZUVO_TRY(into_kelmo(index_page->insert("id", std::string(kIndexPageId))));
    }
  } else {
    ZUVO_TRY(insert_page_with_id(pages, kIndexPageId, kIndexTitle));
  }

  std::vector<PageEntry> entries = page_entries(pages);
  // Current titles by key, kept up to date while candidates are retitled or deleted.
  std::map<std::string, std::optional<std::string>, std::less<>> titles;
  for (const auto& e : entries) titles[e.key] = string_field(e.page, "title");

  for (auto& e : entries) {
    if (e.key == kIndexPageId) continue;
    const std::optional<std::string>& title = titles[e.key];
    // Only copies titled "Index" are acted on; a page that was the index under another id but
    // carries another title keeps its title and content.
    if (!title || *title != kIndexTitle) continue;
    ZUVO_ASSIGN_OR_RETURN(bool has_content, page_has_content(e.page));
    if (!has_content) {
      ZUVO_TRY(into_kelmo(pages.delete_(e.key)));
      titles.erase(e.key);
      continue;
    }
    const std::string key = e.key;
    // A candidate is taken when any other page already has it; the page's own title does not
    // count. Since `titles` is updated after each rename, two copies renamed in the same run
    // cannot end up with the same title.
    std::string new_title = old_index_title([&](std::string_view candidate) {
      for (const auto& [k, t] : titles) {
        if (k != key && t && *t == candidate) return true;
      }
      return false;
    });
    ZUVO_TRY(into_kelmo(e.page.insert("title", new_title)));
    ZUVO_TRY(into_kelmo(e.page.insert("slug", slugify(new_title))));
    // The title block has to change along with the field, because sync_page_title_from_blocks
    // reads the block's text and would otherwise work from the old title.
    ZUVO_ASSIGN_OR_RETURN(auto title_block, first_title_block(e.page));
    if (title_block) {
      ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoText text, block_text(*title_block));
      ZUVO_TRY(replace_text_minimal(text, new_title));
    }
    titles[e.key] = new_title;
  }

  if (string_field(meta, "index_page_id") != kIndexPageId) {
    ZUVO_TRY(into_kelmo(meta.insert("index_page_id", std::string(kIndexPageId))));
  }
  return {};
}

namespace {

// What the open's walk keeps of a block map, as the lenient readers read it: what the repair
// needs, and the id's hash for telling whether the page may hold duplicates. The strings
// themselves are read again only for a page that may (most have none): copying every block's
// id would cost more than the rest of the walk's reading.
struct BlockHead {
  // Index in the list itself, including elements that are not maps, so block_at can find the block
  // again.
  std::uint32_t list_index = 0;
  bool needs_id = false;  // "id" missing or blank after trimming
  std::optional<std::uint64_t> id_hash;  // of a non-empty "id"
  std::optional<std::int64_t> position;

  // A missing or empty id needs repair and has no hash. An id of spaces also needs repair but does
  // have a hash, until the repair calls this again with the new id. The hash is only compared
  // within this process and must not be stored.
  void set_id(const std::optional<std::string_view>& id) {
    needs_id = !id || is_blank(*id);
    id_hash.reset();
    if (id && !id->empty()) id_hash = std::hash<std::string_view>{}(*id);
  }
};

// The block map at `index` of `list`, which a walk found there.
KelmoResult<zuvo::ZuvoMap> block_at(const zuvo::ZuvoList& list, std::uint32_t index) {
  // Heads refer to blocks by index, so no element may be added to or removed from the list between
  // the walk and this call.
  auto element = list.get(index);
  auto block = element ? element->as_map() : std::nullopt;
  if (!block) return KelmoError::invalid_shape("block is not a map");
  return *block;
}

// The id and position of every element that is a map of each list of `lists`, in list order,
// read in one pass over the lists without a handle per block.
std::vector<std::vector<BlockHead>> read_block_heads(std::span<const zuvo::ZuvoList> lists) {
  static constexpr std::string_view kKeys[] = {"id", "position"};
  std::vector<std::vector<BlockHead>> heads(lists.size());
  // Blocks holding a container where the id belongs: read again through their handles, which
  // read such a container's content.
  std::vector<std::pair<std::size_t, std::size_t>> deep;  // list, head
  zuvo::ZuvoList::for_each_map_fields(
      lists, kKeys,
      [&](std::size_t list, std::uint32_t index, std::span<const zuvo::ZuvoList::MapField> fields) {
        BlockHead h;
        h.list_index = index;
        const zuvo::ZuvoList::MapField& id = fields[0];
        const bool deep_id = id.value != nullptr && id.value->as_container();
        // For a container id this is a placeholder: the head is marked as needing an id until the
        // second loop has read the container's content.
        h.set_id(deep_id ? std::nullopt : id.as_string());
        // The size before push_back is the index this head is about to get, so this line must stay
        // ahead of the push.
        if (deep_id) deep.emplace_back(list, heads[list].size());
        if (fields[1].value != nullptr) h.position = fields[1].value->as_i64();
        heads[list].push_back(h);
      });
  for (const auto& [list, k] : deep) {
    BlockHead& h = heads[list][k];
    auto block = block_at(lists[list], h.list_index);
    if (!block) continue;
    h.set_id(string_field(*block, "id"));
  }
  return heads;
}

std::vector<BlockHead> read_block_heads(const zuvo::ZuvoList& list) {
  return std::move(read_block_heads(std::span<const zuvo::ZuvoList>(&list, 1)).front());
}

// Whether two of the blocks may share an id or a position, which every duplicate finding needs.
// Ids are compared by hash: a collision only sends the page through the exact scan.
bool may_share_id_or_position(std::span<const BlockHead> heads) {
  std::vector<std::uint64_t> ids;
  std::vector<std::int64_t> positions;
  ids.reserve(heads.size());
  positions.reserve(heads.size());
  for (const BlockHead& h : heads) {
    if (h.id_hash) ids.push_back(*h.id_hash);
    if (h.position) positions.push_back(*h.position);
  }
  // Sorting puts equal values side by side, so a check of neighbours is enough: positions 2, 0, 2
  // become 0, 2, 2 and match. Blocks without an id or position were left out, so two missing
  // values do not count as shared.
  std::sort(ids.begin(), ids.end());
  std::sort(positions.begin(), positions.end());
  return std::adjacent_find(ids.begin(), ids.end()) != ids.end() ||
         std::adjacent_find(positions.begin(), positions.end()) != positions.end();
}

// The duplicate findings of one page from the heads of its blocks in `list`.
KelmoResult<std::vector<BlockDuplicateDiagnostic>> page_duplicates(const zuvo::ZuvoMap& page,
                                                                   const zuvo::ZuvoList& list,
                                                                   std::vector<BlockHead> heads) {
  // This check stands before the shortcut below, so a page without an id is an error even when
  // none of its blocks can be duplicates.
  auto page_id = string_field(page, "id");
  if (!page_id) return KelmoError::invalid_shape(shape_detail::kPageMissingId);
  // Ids, kinds, texts and container ids are read only for a page whose blocks may share an id or
  // a position.
  if (!may_share_id_or_position(heads)) return std::vector<BlockDuplicateDiagnostic>();
  const std::string title = string_field(page, "title").value_or(std::string(kUntitled));
  std::vector<DiagnosticBlock> found;
  found.reserve(heads.size());
  for (BlockHead& h : heads) {
    ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap block, block_at(list, h.list_index));
    DiagnosticBlock d;
    // The position comes from the head, which after a repair holds the value just written; the
    // strings are read again from the block.
    d.position = h.position;
    d.container_id = encoded_container_id(block);
    d.block_id = string_field(block, "id").value_or("");
    d.kind = string_field(block, "type").value_or("unknown");
    if (auto text = existing_block_text(block)) d.text = text->to_string();
    d.list_index = h.list_index;
    found.push_back(std::move(d));
  }
  return kelmo::duplicate_block_diagnostics_for_page(*page_id, title, std::move(found));
}

// The duplicate scan riding on the repair's walk: findings so far, or the error that stopped it.
struct DuplicateScan {
  std::vector<BlockDuplicateDiagnostic> found;
  // Once this is set, later pages are repaired but no longer scanned.
  std::optional<KelmoError> error;
};

// The legacy block repair of one page, whose blocks `list` holds `heads`, then the duplicate
// scan of the page when one rides along.
KelmoResult<void> repair_and_scan_page(zuvo::ZuvoMap& page, const zuvo::ZuvoList& list,
                                       std::vector<BlockHead> heads, DuplicateScan* scan) {
  for (BlockHead& h : heads) {
    // Most blocks need nothing and are passed over here without fetching a handle.
    if (!h.needs_id && h.position) continue;
    ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap block, block_at(list, h.list_index));
    if (h.needs_id) {
      const std::string id = "legacy-" + encoded_container_id(block);
      ZUVO_TRY(into_kelmo(block.insert("id", id)));
      // The scan below works on the heads, so the new id has to be recorded here as well as in the
      // document.
      h.set_id(id);
    }
    if (!h.position) {
      // The block's place in the list becomes its position: one found at index 3 without a
      // position gets 3.
      h.position = static_cast<std::int64_t>(h.list_index);
      ZUVO_TRY(into_kelmo(block.insert("position", *h.position)));
    }
  }
  if (scan == nullptr || scan->error) return {};
  auto found = page_duplicates(page, list, std::move(heads));
  if (!found) {
    // The scan stops here; the repair goes on, as it would have finished before a scan.
    scan->error = found.error();
    return {};
  }
  for (auto& d : *found) scan->found.push_back(std::move(d));
  return {};
}

KelmoResult<void> ensure_bootstrap_doc_scanning(zuvo::ZuvoDoc& doc, DuplicateScan* scan) {
  zuvo::ZuvoMap meta = doc.get_map(kMetaRoot);
  // Read before anything is written, to decide at the end whether the version has to be stamped.
  const bool current_version = i64_field(meta, "schema_version") == kSchemaVersion;
  // This must precede every write, so that a document with a newer schema is refused before the
  // repair alters it.
  ZUVO_TRY(validate_supported_schema(doc));
  zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);
  ZUVO_TRY(canonicalize_index_page(doc));

  // Pages are read a batch at a time: the blocks of many pages are read faster together, and a
  // batch's heads take little room. A batch holds the next pages whose blocks list exists, or
  // only the next page when its list is created, at the point where it would be created if the
  // pages were read one by one.
  constexpr std::size_t kPagesPerBatch = 256;
  // Taken after the index page is settled, so a newly made index page is included and deleted
  // copies are not.
  std::vector<PageEntry> entries = page_entries(pages);
  std::size_t n = 0;
  while (n < entries.size()) {
    std::vector<zuvo::ZuvoList> lists;
    // With 600 pages that all have a list, the batches are 256, 256 and 88. If the fourth page has
    // none, the first batch ends after three pages, the fourth forms a batch of its own once its
    // list is created, and the following batch starts at the fifth.
    while (n + lists.size() < entries.size() && lists.size() < kPagesPerBatch) {
      auto list = existing_blocks(entries[n + lists.size()].page);
      if (!list) break;
      lists.push_back(std::move(*list));
    }
    if (lists.empty()) {
      ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoList list, blocks(entries[n].page));
      lists.push_back(std::move(list));
    }
    std::vector<std::vector<BlockHead>> batch_heads = read_block_heads(lists);
    // `n` advances with each page handled, so after the batch it points at the first page not yet
    // read.
    for (std::size_t in_batch = 0; in_batch < lists.size(); ++in_batch, ++n) {
      ZUVO_TRY(repair_and_scan_page(entries[n].page, lists[in_batch],
                                    std::move(batch_heads[in_batch]), scan));
    }
  }
  // The version is stamped last, so a repair that stops with an error has not marked the document
  // as current. An up-to-date document gets no new operation from this line.
  if (!current_version) ZUVO_TRY(into_kelmo(meta.insert("schema_version", kSchemaVersion)));
  doc.commit();
  return {};
}

void write_duplicate_lines(const std::vector<BlockDuplicateDiagnostic>& found) {
  for (const auto& d : found) {
    // The newline is joined on first so that each finding goes out in a single write, which keeps
    // output from other threads from landing inside the line.
    const std::string line = duplicate_diagnostic_line(d) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (!found.empty()) std::fflush(stderr);
}

}  // namespace

KelmoResult<void> ensure_bootstrap_doc(zuvo::ZuvoDoc& doc) {
  return ensure_bootstrap_doc_scanning(doc, nullptr);
}

KelmoResult<void> ensure_bootstrap_doc_and_report_duplicates(zuvo::ZuvoDoc& doc) {
  DuplicateScan scan;
  ZUVO_TRY(ensure_bootstrap_doc_scanning(doc, &scan));
  // The repair is complete and committed by now. An error returned here concerns the scan only and
  // does not undo it.
  if (scan.error) return std::move(*scan.error);
  sort_document_diagnostics(scan.found);
  write_duplicate_lines(scan.found);
  return {};
}

KelmoResult<std::vector<BlockDuplicateDiagnostic>> duplicate_block_diagnostics_for_page(
    zuvo::ZuvoMap page) {
  // A page without an id fails before anything is read or created.
  if (!string_field(page, "id")) return KelmoError::invalid_shape(shape_detail::kPageMissingId);
  // This may add an empty list to the page, but missing ids and positions are only read, not
  // repaired as they are at open.
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoList list, blocks(page));
  std::vector<BlockHead> heads = read_block_heads(list);
  return page_duplicates(page, list, std::move(heads));
}

KelmoResult<std::vector<BlockDuplicateDiagnostic>> duplicate_block_diagnostics_for_doc(
    zuvo::ZuvoDoc& doc) {
  std::vector<BlockDuplicateDiagnostic> all;
  for (auto& e : page_entries(doc.get_map(kPagesRoot))) {
    // The first page that fails ends the whole scan, and the findings gathered so far are dropped.
    ZUVO_ASSIGN_OR_RETURN(auto found, duplicate_block_diagnostics_for_page(e.page));
    for (auto& d : found) all.push_back(std::move(d));
  }
  sort_document_diagnostics(all);
  return all;
}

KelmoResult<void> report_duplicate_blocks_for_doc(zuvo::ZuvoDoc& doc) {
  // The findings arrive already sorted, so the lines appear in the same order as in the report
  // made at open.
  ZUVO_ASSIGN_OR_RETURN(auto found, duplicate_block_diagnostics_for_doc(doc));
  write_duplicate_lines(found);
  return {};
}

KelmoResult<zuvo::ZuvoDoc> fork_document(const zuvo::ZuvoDoc& doc) {
  zuvo::ZuvoDoc copy;
  copy.start_auto_commit();
  // An empty version vector says that nothing is held yet, so the export covers every change and
  // the copy gets the full history. The source is only read.
  ZUVO_TRY(into_kelmo(copy.import_changes(doc.export_changes(zuvo::VersionVector{}))));
  return copy;
}

}  // namespace kelmo
