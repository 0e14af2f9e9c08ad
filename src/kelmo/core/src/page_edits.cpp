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

  for (const PageMutation& mutation : request.mutations) {
    if (const auto* m = std::get_if<UpdateBlockMutation>(&mutation)) {
      const std::string id = trimmed_block_id(m->block).value_or("");
      ZUVO_ASSIGN_OR_RETURN(auto existing, find_existing_block(list, id));
      if (!existing) return KelmoError::block_not_found(id);
      ZUVO_TRY(update_existing_block_if_changed(*existing, m->block));
    } else if (const auto* m = std::get_if<DeleteBlockMutation>(&mutation)) {
      ZUVO_ASSIGN_OR_RETURN(auto existing, find_existing_block(list, m->block_id));
      if (!existing) return KelmoError::block_not_found(m->block_id);
      ZUVO_TRY(into_kelmo(list.delete_(static_cast<std::uint32_t>(existing->list_index), 1)));
      remove_id(order, m->block_id);
    } else if (const auto* m = std::get_if<InsertBlockMutation>(&mutation)) {
      const std::string id = trimmed_block_id(m->block).value_or("");
      ZUVO_ASSIGN_OR_RETURN(auto existing, find_existing_block(list, id));
      if (existing) return KelmoError::invalid_shape(shape_detail::kDuplicateInsertedBlockId);
      ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap block,
                            into_kelmo(list.push_container(zuvo::ZuvoMap::new_detached())));
      BlockInput input = m->block;
      input.id = id;
      ZUVO_TRY(update_block(block, input));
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
      ZUVO_TRY(update_existing_block_if_changed(*it->second, input));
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
