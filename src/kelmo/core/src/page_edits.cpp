#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "kelmo/core/persistence.h"
#include "kelmo/core/workspace.h"
#include "kelmo/model/page_edits.h"

namespace kelmo {
namespace {

void remove_id(std::vector<std::string>& order, std::string_view id) {
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (*it == id) {
      order.erase(it);
      return;
    }
  }
}

// The page's blocks by id while one request edits them, so that a request of many edits reads
// the page's blocks once rather than once an edit. Where merges left several blocks with one id,
// the first in list order is the one an edit finds. A deletion moves every later block one place
// up the list: a block's list index is its place when the request began (or, for a block the
// request added, its place when added) less the deletions made before that place.
class PageBlocks {
 public:
  PageBlocks(std::vector<ExistingBlock> blocks, std::size_t list_len) : next_place_(list_len) {
    for (ExistingBlock& b : blocks)
      by_id_[std::move(b.id)].push_back({std::move(b.block), b.list_index});
    for (auto& [id, same_id] : by_id_) {
      std::sort(same_id.begin(), same_id.end(),
                [](const Placed& a, const Placed& b) { return a.place < b.place; });
    }
  }

  // The first block with this id, or nullptr.
  const zuvo::ZuvoMap* find(const std::string& id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() || it->second.empty() ? nullptr : &it->second.front().block;
  }

  // Takes the first block with this id out of the index and returns its list index now, or
  // nullopt when there is none.
  std::optional<std::uint32_t> erase(const std::string& id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end() || it->second.empty()) return std::nullopt;
    const std::size_t place = it->second.front().place;
    it->second.erase(it->second.begin());
    const auto before = std::lower_bound(deleted_.begin(), deleted_.end(), place);
    const auto index = static_cast<std::uint32_t>(place - (before - deleted_.begin()));
    deleted_.insert(before, place);
    return index;
  }

  // A block just pushed at the end of the list.
  void push(const std::string& id, zuvo::ZuvoMap block) {
    by_id_[id].push_back({std::move(block), next_place_++});
  }

 private:
  struct Placed {
    zuvo::ZuvoMap block;
    std::size_t place;
  };
  std::unordered_map<std::string, std::vector<Placed>> by_id_;
  std::vector<std::size_t> deleted_;  // places, ascending
  std::size_t next_place_;
};

}  // namespace

// Writes positions 0, 1, 2, ... in the given order; a block already at its place gets no write.
KelmoResult<void> set_block_order(const zuvo::ZuvoList& list, std::span<const std::string> ids) {
  ZUVO_ASSIGN_OR_RETURN(auto entries, collect_existing_blocks(list));
  std::unordered_map<std::string_view, const ExistingBlock*> by_id;
  for (const auto& e : entries) by_id.emplace(e.id, &e);
  if (ids.size() != entries.size()) {
    return KelmoError::invalid_shape(shape_detail::kBlockOrderDoesNotCover);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = by_id.find(ids[i]);
    if (it == by_id.end()) return KelmoError::invalid_shape(shape_detail::kBlockOrderMissingBlock);
    zuvo::ZuvoMap block = it->second->block;
    const auto position = static_cast<std::int64_t>(i);
    if (i64_field(block, "position") != position) {
      ZUVO_TRY(into_kelmo(block.insert("position", position)));
    }
  }
  return {};
}

KelmoResult<PageView> KelmoWorkspace::finish_page_edit(zuvo::ZuvoMap& page,
                                                       std::string_view page_id,
                                                       const std::string& old_revision) {
  ZUVO_TRY(sync_page_title_from_blocks(page));
  ZUVO_ASSIGN_OR_RETURN(std::string revision, page_revision(page));
  if (revision != old_revision) {
    ZUVO_TRY(touch_page(page));
    doc_.commit();
    // The answer is rendered while the file is written, after the work the caller handed to the
    // save, which may have rendered this page already.
    std::optional<KelmoResult<PageView>> answer;
    std::function<void()> caller_work = std::exchange(while_saving_, nullptr);
    while_saving_ = [&] {
      if (caller_work) caller_work();
      answer.emplace(get_page(page_id));
    };
    ZUVO_TRY(save_unlocked());
    if (answer) return std::move(*answer);
  }
  return get_page(page_id);
}

KelmoResult<PageView> KelmoWorkspace::update_page(const UpdatePageRequest& request) {
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config_.workspace_path));
  ZUVO_TRY(refresh_from_disk_unlocked());
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page, page_map(request.page_id));
  ZUVO_ASSIGN_OR_RETURN(std::string old_revision, page_revision(page));
  if (request.expected_revision && *request.expected_revision != old_revision) {
    return KelmoError::stale_page_update(request.page_id);
  }
  if (request.mutations.empty()) return get_page(request.page_id);

  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoList list, blocks(page));
  ZUVO_ASSIGN_OR_RETURN(auto ordered, collect_ordered_blocks(list));
  std::vector<OrderedBlock> working;
  std::vector<std::string> order;
  for (const auto& b : ordered) {
    working.push_back(OrderedBlock{b.id, string_field(b.block, "type").value_or("")});
    order.push_back(b.id);
  }
  // Validation on the block order alone: a failing list writes nothing.
  ZUVO_TRY(from_model(validate_page_mutations(working, request.mutations)));

  PageBlocks by_id(std::move(ordered), list.len());
  for (const PageMutation& mutation : request.mutations) {
    if (const auto* m = std::get_if<UpdateBlockMutation>(&mutation)) {
      const std::string id = trimmed_block_id(m->block).value_or("");
      const zuvo::ZuvoMap* block = by_id.find(id);
      if (block == nullptr) return KelmoError::block_not_found(id);
      ZUVO_TRY(update_existing_block_if_changed(*block, m->block));
    } else if (const auto* m = std::get_if<DeleteBlockMutation>(&mutation)) {
      const std::optional<std::uint32_t> index = by_id.erase(m->block_id);
      if (!index) return KelmoError::block_not_found(m->block_id);
      ZUVO_TRY(into_kelmo(list.delete_(*index, 1)));
      remove_id(order, m->block_id);
    } else if (const auto* m = std::get_if<InsertBlockMutation>(&mutation)) {
      const std::string id = trimmed_block_id(m->block).value_or("");
      if (by_id.find(id) != nullptr) {
        return KelmoError::invalid_shape(shape_detail::kDuplicateInsertedBlockId);
      }
      ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap block,
                            into_kelmo(list.push_container(zuvo::ZuvoMap::new_detached())));
      BlockInput input = m->block;
      input.id = id;
      ZUVO_TRY(update_block(block, input));
      by_id.push(id, std::move(block));
      insert_at_clamped(order, m->index, id);
    } else if (const auto* m = std::get_if<MoveBlockMutation>(&mutation)) {
      remove_id(order, m->block_id);
      insert_at_clamped(order, m->index, m->block_id);
    }
  }
  ZUVO_TRY(set_block_order(list, order));
  return finish_page_edit(page, request.page_id, old_revision);
}

KelmoResult<PageView> KelmoWorkspace::update_page_blocks(const UpdatePageBlocksRequest& request) {
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config_.workspace_path));
  ZUVO_TRY(refresh_from_disk_unlocked());
  return update_page_blocks_unlocked(request);
}

KelmoResult<PageView> KelmoWorkspace::update_page_blocks_unlocked(
    const UpdatePageBlocksRequest& request) {
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page, page_map(request.page_id));
  ZUVO_ASSIGN_OR_RETURN(std::string old_revision, page_revision(page));
  if (request.expected_updated_at && *request.expected_updated_at != old_revision) {
    return KelmoError::stale_page_update(request.page_id);
  }
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoList list, blocks(page));
  ZUVO_ASSIGN_OR_RETURN(auto ordered, collect_ordered_blocks(list));
  std::vector<std::string> existing_ids;
  existing_ids.reserve(ordered.size());
  for (const auto& b : ordered) existing_ids.push_back(b.id);
  ZUVO_ASSIGN_OR_RETURN(auto inputs,
                        from_model(normalize_page_blocks(request.blocks, string_field(page, "title"),
                                                         existing_ids)));
  std::vector<std::string> assigned;
  assigned.reserve(inputs.size());
  for (const auto& input : inputs) assigned.push_back(input.id.value_or(""));
  const std::unordered_set<std::string_view> keep(assigned.begin(), assigned.end());

  // Backwards, so that the list indexes of the blocks still to visit stay valid.
  ZUVO_ASSIGN_OR_RETURN(auto current, collect_existing_blocks(list));
  for (auto it = current.rbegin(); it != current.rend(); ++it) {
    if (!keep.count(it->id)) {
      ZUVO_TRY(into_kelmo(list.delete_(static_cast<std::uint32_t>(it->list_index), 1)));
    }
  }
  ZUVO_ASSIGN_OR_RETURN(auto remaining, collect_existing_blocks(list));
  std::unordered_map<std::string_view, const ExistingBlock*> by_id;
  for (const auto& b : remaining) by_id.emplace(b.id, &b);
  for (const auto& input : inputs) {
    if (auto it = by_id.find(*input.id); it != by_id.end()) {
      ZUVO_TRY(update_existing_block_if_changed(it->second->block, input));
    } else {
      ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap block,
                            into_kelmo(list.push_container(zuvo::ZuvoMap::new_detached())));
      ZUVO_TRY(update_block(block, input));
    }
  }
  ZUVO_TRY(set_block_order(list, assigned));
  return finish_page_edit(page, request.page_id, old_revision);
}

}  // namespace kelmo
