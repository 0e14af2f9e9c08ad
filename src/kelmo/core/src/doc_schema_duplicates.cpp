// The duplicate scan: blocks of a page that share an id or a position, found from what the walk
// reads of each block, and reported.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "doc_schema_walk.h"
#include "kelmo/core/doc_schema.h"

namespace kelmo {

namespace detail {

KelmoResult<zuvo::ZuvoMap> block_at(const zuvo::ZuvoList& list, std::uint32_t index) {
  auto element = list.get(index);
  auto block = element ? element->as_map() : std::nullopt;
  if (!block) return KelmoError::invalid_shape("block is not a map");
  return *block;
}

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
        h.set_id(deep_id ? std::nullopt : id.as_string());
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

namespace {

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
  std::sort(ids.begin(), ids.end());
  std::sort(positions.begin(), positions.end());
  return std::adjacent_find(ids.begin(), ids.end()) != ids.end() ||
         std::adjacent_find(positions.begin(), positions.end()) != positions.end();
}

}  // namespace

KelmoResult<std::vector<BlockDuplicateDiagnostic>> page_duplicates(const zuvo::ZuvoMap& page,
                                                                   const zuvo::ZuvoList& list,
                                                                   std::vector<BlockHead> heads) {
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

void write_duplicate_lines(const std::vector<BlockDuplicateDiagnostic>& found) {
  for (const auto& d : found) {
    const std::string line = duplicate_diagnostic_line(d) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (!found.empty()) std::fflush(stderr);
}

}  // namespace detail

using detail::BlockHead;
using detail::page_entries;
using detail::read_block_heads;
using detail::write_duplicate_lines;

KelmoResult<std::vector<BlockDuplicateDiagnostic>> duplicate_block_diagnostics_for_page(
    zuvo::ZuvoMap page) {
  // A page without an id fails before anything is read or created.
  if (!string_field(page, "id")) return KelmoError::invalid_shape(shape_detail::kPageMissingId);
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoList list, blocks(page));
  std::vector<BlockHead> heads =
      std::move(read_block_heads(std::span<const zuvo::ZuvoList>(&list, 1)).front());
  return detail::page_duplicates(page, list, std::move(heads));
}

KelmoResult<std::vector<BlockDuplicateDiagnostic>> duplicate_block_diagnostics_for_doc(
    zuvo::ZuvoDoc& doc) {
  std::vector<BlockDuplicateDiagnostic> all;
  for (auto& e : page_entries(doc.get_map(kPagesRoot))) {
    ZUVO_ASSIGN_OR_RETURN(auto found, duplicate_block_diagnostics_for_page(e.page));
    for (auto& d : found) all.push_back(std::move(d));
  }
  sort_document_diagnostics(all);
  return all;
}

KelmoResult<void> report_duplicate_blocks_for_doc(zuvo::ZuvoDoc& doc) {
  ZUVO_ASSIGN_OR_RETURN(auto found, duplicate_block_diagnostics_for_doc(doc));
  write_duplicate_lines(found);
  return {};
}

}  // namespace kelmo
