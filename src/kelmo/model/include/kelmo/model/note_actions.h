#pragma once
// Applying note actions to a page's blocks (as inputs), before they are stored as a whole list.

#include <span>
#include <vector>

#include "kelmo/model/inputs.h"
#include "kelmo/model/model_error.h"

namespace kelmo {

// Replaces `count` blocks from `index` by `fresh`. Out-of-range positions are clamped.
void splice_note_blocks(std::vector<BlockInput>& blocks, std::size_t index, std::size_t count,
                        std::vector<BlockInput> fresh);

// Applies the actions in order to a copy of `blocks`; an action naming a block that is not there
// (after the earlier actions) fails with BlockNotFound.
ModelResult<std::vector<BlockInput>> apply_note_actions(std::vector<BlockInput> blocks,
                                                        std::span<const NoteAction> actions);

}  // namespace kelmo
