#pragma once
// The shape of the workspace inside a Zuvo document, and the lenient readers and repairs that
// every operation shares.
//
//   root map "kelmo"        : "schema_version" (i64, 5), "index_page_id" ("index")
//   root map "kelmo_pages"  : page id -> page map
//     page map              : "id", "title", "slug", "created_at", "updated_at", "blocks" (list)
//       block map           : "id", "type", "position" (i64), "text" (text container),
//                             "checked", "list_level", "target_page_id", "target_title"
//
// Readers are lenient: a value of the wrong type reads as absent, a page entry that is not a map
// is ignored. Display order of blocks is by "position", not by list order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/core/base64url.h"
#include "kelmo/core/error.h"
#include "kelmo/model/block_kind.h"
#include "kelmo/model/duplicate_blocks.h"
#include "kelmo/model/mark_reconcile.h"
#include "kelmo/model/model_error.h"
#include "kelmo/model/views.h"
#include "zuvo/doc.h"

namespace kelmo {

inline constexpr std::int64_t kSchemaVersion = 5;
inline constexpr zuvo::PeerID BOOTSTRAP_PEER = 0x4B454C4D4F000001ULL;

inline constexpr std::string_view kMetaRoot = "kelmo";
inline constexpr std::string_view kPagesRoot = "kelmo_pages";

KelmoError from_model_error(const ModelError& error);
template <typename T>
KelmoResult<T> from_model(ModelResult<T> result) {
  if (!result) return from_model_error(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// ---- Lenient readers ----

// The deep value under `key` when it is a string (a text container reads as its content).
std::optional<std::string> string_field(const zuvo::ZuvoMap& map, std::string_view key);
std::optional<std::int64_t> i64_field(const zuvo::ZuvoMap& map, std::string_view key);
// The block's "checked" when it is a boolean.
std::optional<bool> bool_field(const zuvo::ZuvoMap& block);
// The entries of `map` under `keys`, read in one pass over the map: one engine read in place of
// one lookup per key. Absent where the map has no such entry. The pass resolves every container
// entry it meets, asked for or not, so it pays only when most keys are asked for.
void read_map_entries(const zuvo::ZuvoMap& map, std::span<const std::string_view> keys,
                      std::span<std::optional<zuvo::ValueOrContainer>> out);
template <std::size_t N>
std::array<std::optional<zuvo::ValueOrContainer>, N> map_entries(
    const zuvo::ZuvoMap& map, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<zuvo::ValueOrContainer>, N> out;
  read_map_entries(map, keys, out);
  return out;
}
// string_field of each of `keys`, read in one engine read (a key holding a container is read
// again on its own, as string_field reads it).
void read_string_fields(const zuvo::ZuvoMap& map, std::span<const std::string_view> keys,
                        std::span<std::optional<std::string>> out);
template <std::size_t N>
std::array<std::optional<std::string>, N> string_fields(
    const zuvo::ZuvoMap& map, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<std::string>, N> out;
  read_string_fields(map, keys, out);
  return out;
}
// The readers above, for an entry already read.
std::optional<std::string> string_entry(const std::optional<zuvo::ValueOrContainer>& entry);
std::optional<std::int64_t> i64_entry(const std::optional<zuvo::ValueOrContainer>& entry);
std::optional<bool> bool_entry(const std::optional<zuvo::ValueOrContainer>& entry);
std::optional<zuvo::ZuvoText> text_entry(const std::optional<zuvo::ValueOrContainer>& entry);

// The page's "blocks" list; replaces a missing or non-list value by a new empty list.
KelmoResult<zuvo::ZuvoList> blocks(zuvo::ZuvoMap page);
// The page's "blocks" list when it holds one (nothing is written).
std::optional<zuvo::ZuvoList> existing_blocks(const zuvo::ZuvoMap& page);
// The block's "text" container; replaces a missing or non-text value by a new empty text.
KelmoResult<zuvo::ZuvoText> block_text(zuvo::ZuvoMap block);
// The block's text container when it has one (nothing is written).
std::optional<zuvo::ZuvoText> existing_block_text(const zuvo::ZuvoMap& block);

// The map's container id in byte form, as URL-safe base64 without padding.
std::string encoded_container_id(const zuvo::ContainerHandle& container);

struct ExistingBlock {
  std::string id;
  zuvo::ZuvoMap block;
  std::size_t list_index = 0;
  // "position", read with the id.
  std::optional<std::int64_t> position;
};

// Every map element of the list, in list order. A block without a usable id gets
// "legacy-" + encoded_container_id written into it on the spot.
KelmoResult<std::vector<ExistingBlock>> collect_existing_blocks(const zuvo::ZuvoList& list);
// The same, in display order: position (else list index), list index, id.
KelmoResult<std::vector<ExistingBlock>> collect_ordered_blocks(const zuvo::ZuvoList& list);
// The first block with exactly this id.
KelmoResult<std::optional<ExistingBlock>> find_existing_block(const zuvo::ZuvoList& list,
                                                              std::string_view id);

// The text's delta as runs with JSON attributes.
std::vector<AttributedRun> text_runs(const zuvo::ZuvoText& text);
zuvo::ZuvoValue zuvo_value_from_json(const nlohmann::json& j);

// ---- Pages ----

// The "title" of the page map under `id`, when both exist.
std::optional<std::string> title_by_page_id(const zuvo::ZuvoMap& pages, std::string_view id);
KelmoResult<std::optional<zuvo::ZuvoMap>> first_title_block(zuvo::ZuvoMap page);
KelmoResult<std::optional<std::string>> first_title_block_text(zuvo::ZuvoMap page);
KelmoResult<void> sync_page_title_from_blocks(zuvo::ZuvoMap page);
KelmoResult<void> touch_page(zuvo::ZuvoMap page);
KelmoResult<PageSummary> page_summary(const zuvo::ZuvoMap& page);

// Writes "id", "type", "position" and an empty "text" into a new block pushed at the end.
KelmoResult<zuvo::ZuvoMap> append_block(zuvo::ZuvoMap page, BlockKind kind);
// A new page map under `id` with a title block (holding `title` unless blank) and a paragraph.
KelmoResult<zuvo::ZuvoMap> insert_page_with_id(zuvo::ZuvoMap pages, std::string_view id,
                                               std::string_view title);

// ---- Blocks ----

KelmoResult<BlockView> block_view(const zuvo::ZuvoMap& pages, const zuvo::ZuvoMap& block);
// Deletes and inserts only between the common prefix and suffix; equal texts do nothing.
KelmoResult<void> replace_text_minimal(zuvo::ZuvoText& text, std::string_view new_text);

// ---- Document ----

void configure_text_styles(zuvo::ZuvoDoc& doc);
// The initial document every device writes identically under BOOTSTRAP_PEER; returned with a
// random runtime peer id.
KelmoResult<zuvo::ZuvoDoc> bootstrap_doc();
KelmoResult<void> validate_supported_schema(const zuvo::ZuvoDoc& doc);
KelmoResult<void> canonicalize_index_page(zuvo::ZuvoDoc& doc);
KelmoResult<void> ensure_bootstrap_doc(zuvo::ZuvoDoc& doc);

KelmoResult<std::vector<BlockDuplicateDiagnostic>> duplicate_block_diagnostics_for_page(
    zuvo::ZuvoMap page);
KelmoResult<std::vector<BlockDuplicateDiagnostic>> duplicate_block_diagnostics_for_doc(
    zuvo::ZuvoDoc& doc);
// One "[kelmo] duplicate block diagnostic ..." line on standard error per finding.
KelmoResult<void> report_duplicate_blocks_for_doc(zuvo::ZuvoDoc& doc);
// ensure_bootstrap_doc followed by report_duplicate_blocks_for_doc, with the duplicate scan
// made in the repair's walk over the blocks: the repair of a page changes only that page, so
// each page's findings are those a scan after the whole repair finds. Opening a workspace then
// reads every block once instead of twice.
KelmoResult<void> ensure_bootstrap_doc_and_report_duplicates(zuvo::ZuvoDoc& doc);

// A new document holding the same history as `doc` (kept in memory, no bytes involved).
KelmoResult<zuvo::ZuvoDoc> fork_document(const zuvo::ZuvoDoc& doc);

}  // namespace kelmo
