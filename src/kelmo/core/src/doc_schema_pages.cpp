// Pages and blocks: titles, summaries, new pages and blocks, block views and text edits.
#include "doc_schema_walk.h"
#include "kelmo/core/doc_schema.h"
#include "kelmo/model/block_render.h"
#include "kelmo/model/page_view.h"
#include "kelmo/model/rfc3339.h"
#include "kelmo/model/slugify.h"
#include "kelmo/model/text_replacement.h"
#include "kelmo/model/title.h"
#include "kelmo/model/uuid.h"

namespace kelmo {

// No such page, an entry that is not a map, and a page without a title all give no value;
// block_view hands this function to the renderer as its title lookup.
std::optional<std::string> title_by_page_id(const zuvo::ZuvoMap& pages, std::string_view id) {
  auto v = pages.get(id);
  if (!v) return std::nullopt;
  auto page = v->as_map();
  if (!page) return std::nullopt;
  return string_field(*page, "title");
}

// Searches in display order, not list order, so the title block that is shown first wins. It can
// write to the page, since blocks() may create the list and collecting the blocks may store
// missing ids.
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

// Keeps two cases apart: no title block gives no value, while a title block without a text
// container gives an empty string. sync_page_title_from_blocks passes that difference on to the
// title rule.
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
  // A container under the key is never taken as equal, even if its content reads the same; it goes
  // on to the insert, which stores a plain string there.
  if (v && v->as_value()) {
    if (const auto* s = v->as_value()->as_string(); s && *s == value) return {};
  }
  return into_kelmo(map.insert(key, value));
}

}  // namespace

// Title and slug come from one PageTitle, computed before either is written, so the slug is not
// built from a half-updated page. "updated_at" stays as it is; touch_page sets that.
KelmoResult<void> sync_page_title_from_blocks(zuvo::ZuvoMap page) {
  ZUVO_ASSIGN_OR_RETURN(auto text, first_title_block_text(page));
  PageTitle title = page_title_from_blocks(text, string_field(page, "title"));
  ZUVO_TRY(write_string_if_changed(page, "title", title.title));
  return write_string_if_changed(page, "slug", title.slug);
}

// Writes on every call, unlike write_string_if_changed, so it belongs only after a real change.
KelmoResult<void> touch_page(zuvo::ZuvoMap page) {
  return into_kelmo(page.insert("updated_at", now_rfc3339()));
}

KelmoResult<PageSummary> page_summary(const zuvo::ZuvoMap& page) {
  // The indexes below follow the order of this key list; both must change together.
  auto read = string_fields<4>(page, {"id", "title", "slug", "updated_at"});
  PageFields fields;
  fields.id = std::move(read[0]);
  fields.title = std::move(read[1]);
  fields.slug = std::move(read[2]);
  fields.updated_at = std::move(read[3]);
  // Picks the model's overload by its PageFields argument. Absent fields reach it as empty
  // optionals, and it decides whether they are an error.
  return from_model(kelmo::page_summary(fields));
}

// Adds an empty block at the end of the list and returns its attached map, so the caller's later
// writes go into the document.
KelmoResult<zuvo::ZuvoMap> append_block(zuvo::ZuvoMap page, BlockKind kind) {
  ZUVO_ASSIGN_OR_RETURN(auto list, blocks(page));
  ZUVO_ASSIGN_OR_RETURN(auto existing, collect_ordered_blocks(list));
  // Drawn before the push, so that a failing random source leaves no half-made block in the list.
  ZUVO_ASSIGN_OR_RETURN(std::string id, from_model(uuid_v4()));
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap block,
                        into_kelmo(list.push_container(zuvo::ZuvoMap::new_detached())));
  ZUVO_TRY(into_kelmo(block.insert("id", id)));
  ZUVO_TRY(into_kelmo(block.insert("type", std::string(storage_name(kind)))));
  // The count was taken before the push: with two blocks present the new one gets position 2.
  // Elements that are not maps are not counted.
  ZUVO_TRY(into_kelmo(block.insert("position", static_cast<std::int64_t>(existing.size()))));
  ZUVO_TRY(into_kelmo(block.insert_container("text", zuvo::ZuvoText::new_detached())));
  return block;
}

// Builds a page with a title block at position 0 and an empty paragraph at position 1. The page
// map is attached first and filled afterwards, so a failing step returns its error with the
// earlier writes already made.
KelmoResult<zuvo::ZuvoMap> insert_page_with_id(zuvo::ZuvoMap pages, std::string_view id,
                                               std::string_view title) {
  // Read once, so that "created_at" and "updated_at" of a new page are equal.
  const std::string now = now_rfc3339();
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page,
                        into_kelmo(pages.insert_container(id, zuvo::ZuvoMap::new_detached())));
  ZUVO_TRY(into_kelmo(page.insert("id", std::string(id))));
  ZUVO_TRY(into_kelmo(page.insert("title", std::string(title))));
  ZUVO_TRY(into_kelmo(page.insert("slug", slugify(title))));
  ZUVO_TRY(into_kelmo(page.insert("created_at", now)));
  ZUVO_TRY(into_kelmo(page.insert("updated_at", now)));
  ZUVO_TRY(into_kelmo(page.insert_container("blocks", zuvo::ZuvoList::new_detached())));
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap title_block, append_block(page, BlockKind::Title));
  // A blank title leaves the title block's text empty, while the "title" field above still holds
  // the string as given.
  if (!is_blank(title)) {
    ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoText text, block_text(title_block));
    ZUVO_TRY(into_kelmo(text.insert(0, title)));
  }
  ZUVO_TRY(append_block(page, BlockKind::Paragraph));
  return page;
}

// ---- Blocks ----

KelmoResult<BlockView> block_view(const zuvo::ZuvoMap& pages, const zuvo::ZuvoMap& block) {
  // Reads all seven fields in one pass over the block; the entry indexes below depend on the order
  // of these keys.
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
  // Holds the pages by reference, which is enough because the lookup is used only during the
  // render call below.
  TitleLookup title_of = [&pages](std::string_view id) { return title_by_page_id(pages, id); };
  return from_model(render_block_view(data, title_of));
}

// Applies one small edit instead of rewriting the text, so the characters outside it are not
// deleted and inserted anew. Equal texts yield no edit and write nothing.
KelmoResult<void> replace_text_minimal(zuvo::ZuvoText& text, std::string_view new_text) {
  auto edit = minimal_text_replacement(text.to_string(), new_text);
  if (!edit) return {};
  // The deletion goes first and the insertion uses the same offset, which still marks the gap.
  // With offset 6, a delete count of 5 and "there" to insert, "hello world" becomes "hello " and
  // then "hello there".
  if (edit->delete_count > 0) {
    ZUVO_TRY(into_kelmo(text.delete_(static_cast<std::uint32_t>(edit->offset),
                                     static_cast<std::uint32_t>(edit->delete_count))));
  }
  if (!edit->insert.empty()) {
    ZUVO_TRY(into_kelmo(text.insert(static_cast<std::uint32_t>(edit->offset), edit->insert)));
  }
  return {};
}

namespace detail {

// Gathers the pages before anyone works on them, so callers change pages after the iteration has
// ended and not from inside its callback.
std::vector<PageEntry> page_entries(const zuvo::ZuvoMap& pages) {
  std::vector<PageEntry> out;
  pages.for_each([&](std::string_view key, const zuvo::ValueOrContainer& v) {
    if (auto map = v.as_map()) out.push_back(PageEntry{std::string(key), *map});
  });
  return out;
}

}  // namespace detail

}  // namespace kelmo
