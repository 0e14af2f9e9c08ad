/*
 * Keeps a searchable copy of the document's pages in step with the document. A refresh does
 * nothing, rebuilds everything, or maps the changed containers to their pages and reads just those
 * again. owner_ and containers_of_ are two directions of one relation, so reindex and
 * forget_containers change them together. The pointer list handed to callers is remade once the
 * pages have been read.
 */
#include "text_index.h"

#include <set>

#include "kelmo/core/doc_schema.h"

namespace kelmo {

namespace {

const zuvo::ContainerID& pages_root() {
  static const zuvo::ContainerID id = zuvo::ContainerID::root(
      zuvo::InternalString(std::string(kPagesRoot)), zuvo::ContainerType::Map);
  return id;
}

void add_id(std::vector<zuvo::ContainerID>& out, const zuvo::ContainerHandle& handle) {
  if (auto id = handle.id()) out.push_back(*id);
}

// The page as search reads it, with every container it is made of; nothing when the page cannot
// be shown.
std::optional<IndexedPage> read_page(const zuvo::ZuvoMap& pages, zuvo::ZuvoMap page,
                                     std::vector<zuvo::ContainerID>& containers) {
  // The page's own map goes in first, because refresh compares the front of this list with the map
  // now held under the key.
  add_id(containers, page);
  auto summary = page_summary(page);
  if (!summary) return std::nullopt;
  IndexedPage out;
  out.summary = std::move(*summary);
  auto value = page.get("blocks");
  auto list = value ? value->as_list() : std::nullopt;
  // A page without a block list is still indexed, with its summary and no blocks.
  if (list) {
    add_id(containers, *list);
    auto ordered = collect_ordered_blocks(*list);
    if (!ordered) return std::nullopt;
    for (auto& existing : *ordered) {
      // The block and its text are recorded before block_view can fail, so the block that made the
      // page unreadable is itself among the containers watched.
      add_id(containers, existing.block);
      if (auto text = existing_block_text(existing.block)) add_id(containers, *text);
      auto view = block_view(pages, existing.block);
      if (!view) return std::nullopt;
      IndexedBlock block;
      block.id = std::move(view->id);
      block.kind = std::move(view->kind);
      block.text = std::move(view->text);
      if (block.kind == "page_link") block.link_target = std::move(view->target_page_id);
      for (const auto& span : view->rich_text) {
        for (const auto& mark : span.marks) {
          // Each target is kept once, in order of first appearance: marks to A, B and A give A, B.
          if (mark.kind == "page_link" && mark.target_page_id &&
              std::find(block.mark_targets.begin(), block.mark_targets.end(),
                        *mark.target_page_id) == block.mark_targets.end()) {
            block.mark_targets.push_back(*mark.target_page_id);
          }
        }
      }
      out.blocks.push_back(std::move(block));
    }
  }
  prepare_indexed_page(out);
  return out;
}

}  // namespace

const IndexedPage* PageTextIndex::find(std::string_view page_id) const {
  auto it = by_id_.find(page_id);
  return it == by_id_.end() ? nullptr : &it->second;
}

void PageTextIndex::refresh(const zuvo::ZuvoDoc& doc) {
  const zuvo::VersionVector now = doc.oplog_vv();
  last_reindexed_ = 0;
  // built_ is tested as well, since the empty version_ of a new index would equal the version of
  // an empty document.
  if (built_ && now == version_) return;
  // Changes since version_ only describe the difference if the document still holds all of that
  // history. With version_ {1: 10} and now {1: 8, 2: 3}, peer 1 falls short, so everything is read
  // again.
  if (!built_ || !now.includes_vv(version_)) {
    rebuild(doc);
    version_ = now;
    return;
  }
  const zuvo::ChangeBatch batch = doc.export_changes(version_);
  std::set<std::string> dirty;
  bool pages_touched = false;
  for (const auto& id : batch.containers) {
    if (id == pages_root()) {
      pages_touched = true;
    } else if (auto it = owner_.find(id); it != owner_.end()) {
      // A set, so a page with several changed containers is read once.
      dirty.insert(it->second);
    }
  }
  const zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);
  if (pages_touched) {
    // Pages added or removed: compare the ids the map holds with the index's.
    std::set<std::string> present;
    pages.for_each(
        [&](std::string_view key, const zuvo::ValueOrContainer&) { present.emplace(key); });
    for (const auto& [id, page] : by_id_) {
      if (!present.count(id)) dirty.insert(id);
    }
    for (const auto& id : present) {
      // Looks in containers_of_ and not by_id_, because an unreadable page is listed only in the
      // former and is not new.
      if (!containers_of_.count(id)) dirty.insert(id);
    }
    // A page replaced under the same key has a map the index has not seen.
    for (const auto& id : present) {
      auto held = pages.get(id);
      auto map = held ? held->as_map() : std::nullopt;
      // A value that is not a map becomes an error here, so the test below marks its key and
      // reindex drops any page indexed under it.
      auto cid = map ? map->id()
                     : zuvo::Result<zuvo::ContainerID, zuvo::ZuvoError>(
                           zuvo::ZuvoError::DecodeError("not a map"));
      auto known = containers_of_.find(id);
      if (known == containers_of_.end() || !cid || known->second.empty() ||
          known->second.front() != *cid) {
        dirty.insert(id);
      }
    }
  }
  for (const auto& id : dirty) reindex(pages, id);
  last_reindexed_ = dirty.size();
  // reindex erases and inserts entries of by_id_, which leaves the old pointers to them dangling.
  // With nothing dirty, the pointers still hold.
  if (!dirty.empty()) order();
  version_ = now;
}

void PageTextIndex::rebuild(const zuvo::ZuvoDoc& doc) {
  by_id_.clear();
  owner_.clear();
  containers_of_.clear();
  const zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);
  std::vector<std::string> ids;
  pages.for_each(
      [&](std::string_view key, const zuvo::ValueOrContainer&) { ids.emplace_back(key); });
  for (const auto& id : ids) reindex(pages, id);
  last_reindexed_ = ids.size();
  built_ = true;
  order();
}

void PageTextIndex::forget_containers(const std::string& page_id) {
  auto it = containers_of_.find(page_id);
  if (it == containers_of_.end()) return;
  for (const auto& id : it->second) {
    auto owner = owner_.find(id);
    // Another page may have claimed the container since; its entry must then stay.
    if (owner != owner_.end() && owner->second == page_id) owner_.erase(owner);
  }
  containers_of_.erase(it);
}

void PageTextIndex::reindex(const zuvo::ZuvoMap& pages, const std::string& page_id) {
  // Forgetting comes first so that containers the page no longer has stop pointing to it. If the
  // key no longer holds a map, this removal is all that happens.
  forget_containers(page_id);
  by_id_.erase(page_id);
  auto held = pages.get(page_id);
  auto map = held ? held->as_map() : std::nullopt;
  if (!map) return;
  std::vector<zuvo::ContainerID> containers;
  auto page = read_page(pages, *map, containers);
  // Even an unreadable page keeps its containers, so that the edit that mends it is noticed.
  for (const auto& id : containers) owner_[id] = page_id;
  containers_of_[page_id] = std::move(containers);
  if (page) by_id_.emplace(page_id, std::move(*page));
}

void PageTextIndex::order() {
  ordered_.clear();
  ordered_.reserve(by_id_.size());
  // Map iteration gives ascending ids, and map entries do not move when others are added or
  // erased.
  for (const auto& [id, page] : by_id_) ordered_.push_back(&page);
}

}  // namespace kelmo
