/*
 * Checks and prepares changes to the ordered blocks of a page. validate_page_mutations replays
 * insert, update, move and delete steps on a WorkingOrder and a map from id to kind, stops at the
 * first error and otherwise returns the final id order. normalize_page_blocks takes a full list of
 * inputs instead, puts each into standard form and gives each an id. Both read input ids through
 * trimmed_block_id, so a blank id counts as none. block_input_matches_view tells whether an input
 * describes a block just as its view already shows it.
 */
#include "kelmo/model/page_edits.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kelmo/model/block_input.h"
#include "kelmo/model/block_kind.h"
#include "kelmo/model/positional_list.h"
#include "kelmo/model/title.h"
#include "kelmo/model/unicode.h"
#include "kelmo/model/uuid.h"

namespace kelmo {

// An index past the end appends: index 9 in an order of 3 entries inserts at 3. The minimum is
// taken in 64 bits, before the narrowing to size_t.
void insert_at_clamped(std::vector<std::string>& order, std::uint64_t index, std::string id) {
  const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(index, order.size()));
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), std::move(id));
}

std::optional<std::string> trimmed_block_id(const BlockInput& input) {
  if (!input.id) return std::nullopt;
  std::string_view t = trim_whitespace(*input.id);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {

// The working order of a granular edit: ids by position, with every node of an id findable
// (a merged page may carry one id twice; the first in order counts).
class WorkingOrder {
 public:
  void insert(std::uint64_t index, const std::string& id) {
    const auto at = static_cast<std::size_t>(std::min<std::uint64_t>(index, list_.size()));
    // The list stores the index of the entry in ids_, not the string. ids_ only grows, so the
    // indexes held by other nodes stay right after a removal.
    ids_.push_back(id);
    nodes_[id].push_back(list_.insert(at, ids_.size() - 1));
  }

  // Removes the first occurrence of `id`; false when there is none.
  bool remove(const std::string& id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.empty()) return false;
    auto& handles = it->second;
    // Handles are kept in order of insertion, not of position, so the first occurrence has to be
    // found by asking the list for each position.
    auto first = std::min_element(handles.begin(), handles.end(), [&](auto a, auto b) {
      return list_.position(a) < list_.position(b);
    });
    list_.erase(*first);
    handles.erase(first);
    return true;
  }

  std::size_t size() const { return list_.size(); }
  // The order must not be empty: at(0) finds no node then.
  const std::string& front() const { return ids_[list_.payload(list_.at(0))]; }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (std::size_t i : list_.payloads()) out.push_back(ids_[i]);
    return out;
  }

 private:
  PositionalList list_;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::vector<PositionalList::Handle>> nodes_;
};

}  // namespace

ModelResult<std::vector<std::string>> validate_page_mutations(
    std::span<const OrderedBlock> blocks, std::span<const PageMutation> mutations) {
  WorkingOrder order;
  std::unordered_map<std::string, std::string> kinds;
  for (const OrderedBlock& b : blocks) {
    order.insert(order.size(), b.id);
    // emplace keeps a kind that is already there, so for a repeated id the first block's kind
    // counts, as in WorkingOrder.
    kinds.emplace(b.id, b.kind);
  }
  for (const PageMutation& mutation : mutations) {
    if (auto* m = std::get_if<InsertBlockMutation>(&mutation)) {
      auto id = trimmed_block_id(m->block);
      if (!id) return ModelError::missing_block_id();
      if (kinds.count(*id)) return ModelError::invalid_shape("duplicate inserted block id");
      kinds[*id] = canonical_kind_name(m->block.kind);
      order.insert(m->index, *id);
    } else if (auto* m = std::get_if<UpdateBlockMutation>(&mutation)) {
      auto id = trimmed_block_id(m->block);
      if (!id) return ModelError::missing_block_id();
      auto it = kinds.find(*id);
      if (it == kinds.end()) return ModelError::block_not_found(*id);
      it->second = canonical_kind_name(m->block.kind);
    } else if (auto* m = std::get_if<MoveBlockMutation>(&mutation)) {
      // The index of a move counts positions after the removal: moving a to 2 in a, b, c gives b,
      // c and then b, c, a.
      if (!order.remove(m->block_id)) return ModelError::block_not_found(m->block_id);
      order.insert(m->index, m->block_id);
    } else if (auto* m = std::get_if<DeleteBlockMutation>(&mutation)) {
      if (!order.remove(m->block_id)) return ModelError::block_not_found(m->block_id);
      // Forgetting the kind lets a later mutation insert the same id again.
      kinds.erase(m->block_id);
    }
  }
  // The title rule is checked on the final order only, so the steps in between may leave another
  // block in front.
  if (order.size() == 0) return ModelError::invalid_shape("page must begin with a title block");
  auto first = kinds.find(order.front());
  if (first == kinds.end() || first->second != "title") {
    return ModelError::invalid_shape("page must begin with a title block");
  }
  return order.ids();
}

ModelResult<std::vector<BlockInput>> normalize_page_blocks(
    std::vector<BlockInput> inputs, const std::optional<std::string>& page_title,
    std::span<const std::string> existing_ids, const BlockIdSource& new_id) {
  const std::string title = page_title ? *page_title : std::string(kUntitled);

  for (BlockInput& b : inputs) {
    const auto kind = block_kind_from_storage(b.kind);
    b.kind = canonical_kind_name(b.kind);
    b.text = block_text_from_input(b);
    if (has_list_level(kind)) {
      b.list_level = b.list_level.value_or(0);
    } else {
      b.list_level.reset();
    }
    if (kind == BlockKind::Title) b.text = title;
    if (kind == BlockKind::Divider) {
      b.text.clear();
      b.rich_text.clear();
    }
  }
  if (inputs.empty()) {
    inputs.push_back(text_block_input(BlockKind::Title, title));
    inputs.push_back(text_block_input(BlockKind::Paragraph, ""));
  }
  // This comes before ids are given out, so an added title takes part in the matching by position
  // with existing_ids.
  if (!is_kind(inputs.front().kind, BlockKind::Title)) {
    inputs.insert(inputs.begin(), text_block_input(BlockKind::Title, title));
  }

  // An id is picked in this order: the input's own unless used earlier in the list, the existing
  // id at the same position, a fresh one. named holds the ids that inputs ask for, so that no
  // other input takes one by position. With existing A, B, C and inputs without id, A, without id,
  // the first gets a fresh id, the second A and the third C.
  std::unordered_set<std::string> named;
  for (const BlockInput& b : inputs) {
    if (auto id = trimmed_block_id(b)) named.insert(*id);
  }
  std::unordered_set<std::string> assigned;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::optional<std::string> id = trimmed_block_id(inputs[i]);
    if (id && assigned.count(*id)) id.reset();
    if (!id && i < existing_ids.size() && !named.count(existing_ids[i]) &&
        !assigned.count(existing_ids[i])) {
      id = existing_ids[i];
    }
    if (!id) {
      auto fresh = new_id ? new_id() : uuid_v4();
      if (!fresh) return std::move(fresh).error();
      id = std::move(*fresh);
    }
    assigned.insert(*id);
    inputs[i].id = std::move(id);
  }
  return inputs;
}

bool block_input_matches_view(const BlockView& view, const BlockInput& input) {
  const std::string kind_name = canonical_kind_name(input.kind);
  if (kind_name != view.kind) return false;
  const auto kind = block_kind_from_storage(kind_name);

  if (has_list_level(kind)) {
    // A missing input level means 0, as in normalize_page_blocks.
    if (view.list_level != input.list_level.value_or(0)) return false;
  } else if (view.list_level) {
    return false;
  }
  if (kind == BlockKind::Todo) {
    if (view.checked != input.checked.value_or(false)) return false;
  } else if (view.checked) {
    return false;
  }
  if (kind == BlockKind::PageLink) {
    if (view.target_page_id != input.target_page_id) return false;
    // The same title rule as writing a page link, so an input that would store this title again
    // is seen as unchanged.
    const bool use_target = input.target_title && !is_blank(*input.target_title);
    return clean_title(use_target ? *input.target_title : input.text) == view.text;
  }
  if (block_text_from_input(input) != view.text) return false;
  // Spans without text carry no visible mark. An empty text reads back as no span at all while
  // an empty input is one empty span; both mean the same block.
  std::vector<RichTextSpanInput> wanted;
  for (auto& span : rich_text_from_input(input)) {
    if (!span.text.empty()) wanted.push_back(std::move(span));
  }
  std::vector<RichTextSpanInput> shown;
  for (const auto& span : view.rich_text) {
    if (!span.text.empty()) shown.push_back(span_input_from_view(span));
  }
  return wanted == shown;
}

}  // namespace kelmo
