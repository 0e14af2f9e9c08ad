/*
 * Reads and edits a page as a note. An update turns the page's blocks into inputs, applies the
 * actions to that list and saves it through the block update, all under one exclusive file lock.
 */
#include "kelmo/core/persistence.h"
#include "kelmo/core/workspace.h"
#include "kelmo/model/block_input.h"
#include "kelmo/model/note_actions.h"
#include "kelmo/model/note_markdown.h"

namespace kelmo {

KelmoResult<NoteSnapshot> KelmoWorkspace::read_note(std::string_view id) {
  ZUVO_ASSIGN_OR_RETURN(PageView page, get_page(id));
  return note_snapshot_from_page(page);
}

KelmoResult<NoteSnapshot> KelmoWorkspace::update_note(const UpdateNoteRequest& request) {
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config_.workspace_path));
  ZUVO_TRY(refresh_from_disk_unlocked());
  ZUVO_ASSIGN_OR_RETURN(PageView page, get_page(request.page_id));
  std::vector<BlockInput> inputs;
  inputs.reserve(page.blocks.size());
  for (const auto& view : page.blocks) inputs.push_back(block_view_as_input(view));
  ZUVO_ASSIGN_OR_RETURN(inputs, from_model(apply_note_actions(std::move(inputs), request.actions)));
  UpdatePageBlocksRequest blocks_request{request.page_id, std::move(inputs),
                                         request.expected_updated_at};
  // The lock is already held, so the variant that takes none is called. It deletes blocks absent
  // from the list, hence the full list.
  ZUVO_TRY(update_page_blocks_unlocked(blocks_request));
  return read_note(request.page_id);
}

}  // namespace kelmo
