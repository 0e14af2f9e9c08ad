#include "kelmo/model/note_actions.h"

#include <algorithm>

#include "kelmo/model/block_kind.h"
#include "kelmo/model/note_markdown.h"
#include "kelmo/model/unicode.h"

namespace kelmo {

void splice_note_blocks(std::vector<BlockInput>& blocks, std::size_t index, std::size_t count,
                        std::vector<BlockInput> fresh) {
  index = std::min(index, blocks.size());
  count = std::min(count, blocks.size() - index);
  auto at = blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index),
                         blocks.begin() + static_cast<std::ptrdiff_t>(index + count));
  blocks.insert(at, std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
}

namespace {

ModelResult<std::size_t> index_of_block(const std::vector<BlockInput>& blocks,
                                        const std::string& id) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].id == id) return i;
  }
  return ModelError::block_not_found(id);
}

std::size_t prepend_index(const std::vector<BlockInput>& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (is_kind(blocks[i].kind, BlockKind::Title)) return i + 1;
  }
  return 0;
}

// New blocks go before a trailing empty paragraph, which stays the page's last line.
std::size_t append_index(const std::vector<BlockInput>& blocks) {
  if (blocks.size() >= 2) {
    const BlockInput& last = blocks.back();
    if (is_kind(last.kind, BlockKind::Paragraph) && last.rich_text.empty() && is_blank(last.text)) {
      return blocks.size() - 1;
    }
  }
  return blocks.size();
}

}  // namespace

ModelResult<std::vector<BlockInput>> apply_note_actions(std::vector<BlockInput> blocks,
                                                        std::span<const NoteAction> actions) {
  for (const NoteAction& action : actions) {
    if (auto* a = std::get_if<PrependNoteAction>(&action)) {
      splice_note_blocks(blocks, prepend_index(blocks), 0, parse_note_markdown(a->markdown));
    } else if (auto* a = std::get_if<AppendNoteAction>(&action)) {
      splice_note_blocks(blocks, append_index(blocks), 0, parse_note_markdown(a->markdown));
    } else if (auto* a = std::get_if<ReplaceBlockNoteAction>(&action)) {
      ZUVO_ASSIGN_OR_RETURN(std::size_t index, index_of_block(blocks, a->block_id));
      std::vector<BlockInput> fresh = parse_note_markdown(a->markdown);
      fresh.front().id = blocks[index].id;
      if (is_kind(blocks[index].kind, BlockKind::Title)) fresh.front().kind = "title";
      splice_note_blocks(blocks, index, 1, std::move(fresh));
    } else if (auto* a = std::get_if<InsertAfterNoteAction>(&action)) {
      ZUVO_ASSIGN_OR_RETURN(std::size_t index, index_of_block(blocks, a->block_id));
      splice_note_blocks(blocks, index + 1, 0, parse_note_markdown(a->markdown));
    }
  }
  return blocks;
}

}  // namespace kelmo
