/*
 * Applies note actions, whose new text is markdown, to a list of blocks. apply_note_actions loads
 * the blocks into a NoteBlocks, runs the actions in order, each seeing the result of those before
 * it, and takes the final list out. Within NoteBlocks the pool holds the blocks, the positional
 * list holds their order as pool indexes, and two lookups hold handles by id and for titles.
 * insert and erase keep the lookups in step with the list.
 */
#include "kelmo/model/note_actions.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>

#include "kelmo/model/block_kind.h"
#include "kelmo/model/note_markdown.h"
#include "kelmo/model/positional_list.h"
#include "kelmo/model/unicode.h"

namespace kelmo {

void splice_note_blocks(std::vector<BlockInput>& blocks, std::size_t index, std::size_t count,
                        std::vector<BlockInput> fresh) {
  // The index is clamped first so that the subtraction below cannot wrap. With 3 blocks, index 9
  // becomes 3 and the count 0, which makes the splice an append.
  index = std::min(index, blocks.size());
  count = std::min(count, blocks.size() - index);
  auto at = blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index),
                         blocks.begin() + static_cast<std::ptrdiff_t>(index + count));
  blocks.insert(at, std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
}

namespace {

// The page's blocks while actions apply: positions, lookup by id and the title blocks, each in
// O(log n) per step, so that many actions on a long page stay linear-logarithmic.
class NoteBlocks {
 public:
  explicit NoteBlocks(std::vector<BlockInput> blocks) {
    for (auto& b : blocks) insert(list_.size(), std::move(b));
  }

  // The list stores the block's index in the pool, so pool entries must never be removed or
  // reordered.
  void insert(std::size_t index, BlockInput block) {
    pool_.push_back(std::move(block));
    const BlockInput& b = pool_.back();
    const auto h = list_.insert(index, pool_.size() - 1);
    if (b.id) by_id_[*b.id].push_back(h);
    if (is_kind(b.kind, BlockKind::Title)) titles_.push_back(h);
  }

  void insert_all(std::size_t index, std::vector<BlockInput> blocks) {
    for (auto& b : blocks) insert(index++, std::move(b));
  }

  // The first block (in order) among `handles`, if any.
  std::optional<PositionalList::Handle> first_of(
      const std::vector<PositionalList::Handle>& handles) const {
    if (handles.empty()) return std::nullopt;
    return *std::min_element(handles.begin(), handles.end(),
                             [&](auto a, auto b) { return list_.position(a) < list_.position(b); });
  }

  // When several blocks share an id, the one earliest on the page is returned, not the one
  // inserted first.
  ModelResult<PositionalList::Handle> find(const std::string& id) const {
    auto it = by_id_.find(id);
    auto h = it == by_id_.end() ? std::nullopt : first_of(it->second);
    if (!h) return ModelError::block_not_found(id);
    return *h;
  }

  // The handle must leave both lookups, or a later search would ask the list for the position of
  // an erased entry. The block itself stays in the pool, so references to it remain valid.
  void erase(PositionalList::Handle h) {
    const BlockInput& b = block(h);
    if (b.id) std::erase(by_id_[*b.id], h);
    std::erase(titles_, h);
    list_.erase(h);
  }

  const BlockInput& block(PositionalList::Handle h) const { return pool_[list_.payload(h)]; }
  std::size_t position(PositionalList::Handle h) const { return list_.position(h); }
  std::size_t size() const { return list_.size(); }

  // Prepended blocks go right after the first title, or to the very top when the page has none.
  std::size_t prepend_index() const {
    auto first = first_of(titles_);
    return first ? list_.position(*first) + 1 : 0;
  }

  // New blocks go before a trailing empty paragraph, which stays the page's last line.
  std::size_t append_index() const {
    // A page whose only block is an empty paragraph gets new blocks after it; the rule for a
    // trailing one needs at least two blocks.
    if (size() >= 2) {
      const BlockInput& last = block(list_.at(size() - 1));
      if (is_kind(last.kind, BlockKind::Paragraph) && last.rich_text.empty() &&
          is_blank(last.text)) {
        return size() - 1;
      }
    }
    return size();
  }

  std::vector<BlockInput> take() {
    std::vector<BlockInput> out;
    out.reserve(size());
    // Moves the blocks out of the pool, so the object must not be used afterwards.
    for (std::size_t i : list_.payloads()) out.push_back(std::move(pool_[i]));
    return out;
  }

 private:
  PositionalList list_;
  std::deque<BlockInput> pool_;  // stable addresses while growing
  std::unordered_map<std::string, std::vector<PositionalList::Handle>> by_id_;
  std::vector<PositionalList::Handle> titles_;
};

}  // namespace

ModelResult<std::vector<BlockInput>> apply_note_actions(std::vector<BlockInput> blocks,
                                                        std::span<const NoteAction> actions) {
  NoteBlocks page(std::move(blocks));
  for (const NoteAction& action : actions) {
    if (auto* a = std::get_if<PrependNoteAction>(&action)) {
      page.insert_all(page.prepend_index(), parse_note_markdown(a->markdown));
    } else if (auto* a = std::get_if<AppendNoteAction>(&action)) {
      page.insert_all(page.append_index(), parse_note_markdown(a->markdown));
    } else if (auto* a = std::get_if<ReplaceBlockNoteAction>(&action)) {
      // An unknown id ends the whole call with an error, and the changes of earlier actions are
      // dropped with the working copy.
      ZUVO_ASSIGN_OR_RETURN(auto h, page.find(a->block_id));
      std::vector<BlockInput> fresh = parse_note_markdown(a->markdown);
      const BlockInput& replaced = page.block(h);
      // front() is valid because parse_note_markdown returns at least one block. The first new
      // block takes over the old id, so later actions can still find it by that id.
      fresh.front().id = replaced.id;
      // A title is rendered as "# ", which parses back as a heading, so its kind has to be
      // restored.
      if (is_kind(replaced.kind, BlockKind::Title)) fresh.front().kind = "title";
      // The position has to be read before the erase, which ends the handle; the new blocks then
      // fill the same place.
      const std::size_t index = page.position(h);
      page.erase(h);
      page.insert_all(index, std::move(fresh));
    } else if (auto* a = std::get_if<InsertAfterNoteAction>(&action)) {
      ZUVO_ASSIGN_OR_RETURN(auto h, page.find(a->block_id));
      page.insert_all(page.position(h) + 1, parse_note_markdown(a->markdown));
    }
  }
  return page.take();
}

}  // namespace kelmo
