#pragma once
// The document-independent halves of the two page edits: validating granular mutations against
// the block order, normalising a whole block list and assigning its ids, and deciding whether a
// stored block already shows what an input asks for.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/model/inputs.h"
#include "kelmo/model/model_error.h"
#include "kelmo/model/views.h"

namespace kelmo {

// Inserts `id` at `index`, or at the end when `index` is past it.
void insert_at_clamped(std::vector<std::string>& order, std::uint64_t index, std::string id);

// A block as the working state of a granular edit starts from it: its id and stored "type"
// (empty when absent), in display order.
struct OrderedBlock {
  std::string id;
  std::string kind;
};

// Replays the mutations on the block order alone and returns the resulting order of ids. Fails,
// before anything is written, with MissingBlockId, BlockNotFound, or InvalidShape ("duplicate
// inserted block id", "page must begin with a title block").
ModelResult<std::vector<std::string>> validate_page_mutations(
    std::span<const OrderedBlock> blocks, std::span<const PageMutation> mutations);

// The trimmed id of an input, when non-empty.
std::optional<std::string> trimmed_block_id(const BlockInput& input);

// Source of new block ids; uuid_v4 unless a test supplies another.
using BlockIdSource = std::function<ModelResult<std::string>()>;

// Normalises a whole-page block list as the editor sent it: canonical kind names, plain texts,
// list levels only on list items, title texts pinned to `page_title` (or "Untitled"), dividers
// emptied, a title block in front when missing (two blocks for an empty list), then every block
// gets an id: its own when unused, else that of the existing block at the same index when no
// input names it, else a new one. `existing_ids` are the page's block ids in display order.
ModelResult<std::vector<BlockInput>> normalize_page_blocks(
    std::vector<BlockInput> inputs, const std::optional<std::string>& page_title,
    std::span<const std::string> existing_ids, const BlockIdSource& new_id = {});

// True when writing `input` into the block shown as `view` would change nothing visible, so the
// write (and its history) can be skipped. Page-link rich text is not compared.
bool block_input_matches_view(const BlockView& view, const BlockInput& input);

}  // namespace kelmo
