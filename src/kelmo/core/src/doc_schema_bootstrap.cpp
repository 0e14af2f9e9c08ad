// A workspace's document made, checked and repaired: the bootstrap every device writes alike,
// the canonical index page, and the legacy block repair of the open's walk over every page, with
// the duplicate scan riding along.
#include <map>
#include <utility>

#include "doc_schema_walk.h"
#include "kelmo/core/doc_schema.h"
#include "kelmo/model/index_page.h"
#include "kelmo/model/slugify.h"
#include "kelmo/model/uuid.h"

namespace kelmo {

using detail::block_at;
using detail::BlockHead;
using detail::page_duplicates;
using detail::page_entries;
using detail::PageEntry;
using detail::read_block_heads;
using detail::write_duplicate_lines;

void configure_text_styles(zuvo::ZuvoDoc& doc) {
  zuvo::StyleConfigMap config = zuvo::StyleConfigMap::default_rich_text_config();
  config.insert("inline_code", zuvo::StyleExpand::Neither);
  config.insert("page_link", zuvo::StyleExpand::Neither);
  config.insert("href", zuvo::StyleExpand::Neither);
  doc.config_text_style(std::move(config));
}

KelmoResult<zuvo::ZuvoDoc> bootstrap_doc() {
  zuvo::ZuvoDoc doc;
  doc.start_auto_commit();
  ZUVO_TRY(into_kelmo(doc.set_peer_id(BOOTSTRAP_PEER)));
  // Every device writes exactly these operations, in this order, so that two independently
  // bootstrapped workspaces share one index page after a merge.
  zuvo::ZuvoMap meta = doc.get_map(kMetaRoot);
  ZUVO_TRY(into_kelmo(meta.insert("schema_version", kSchemaVersion)));
  ZUVO_TRY(into_kelmo(meta.insert("index_page_id", std::string(kIndexPageId))));
  zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page, into_kelmo(pages.insert_container(
                                                kIndexPageId, zuvo::ZuvoMap::new_detached())));
  const std::string epoch = "1970-01-01T00:00:00Z";
  ZUVO_TRY(into_kelmo(page.insert("id", std::string(kIndexPageId))));
  ZUVO_TRY(into_kelmo(page.insert("title", std::string(kIndexTitle))));
  ZUVO_TRY(into_kelmo(page.insert("slug", slugify(kIndexTitle))));
  ZUVO_TRY(into_kelmo(page.insert("created_at", epoch)));
  ZUVO_TRY(into_kelmo(page.insert("updated_at", epoch)));
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoList list, into_kelmo(page.insert_container(
                                                 "blocks", zuvo::ZuvoList::new_detached())));
  struct Initial {
    const char* id;
    const char* type;
    std::int64_t position;
    std::string_view text;
  };
  for (const Initial& b : {Initial{"index-title", "title", 0, kIndexTitle},
                           Initial{"index-body", "paragraph", 1, ""}}) {
    ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap block,
                          into_kelmo(list.push_container(zuvo::ZuvoMap::new_detached())));
    ZUVO_TRY(into_kelmo(block.insert("id", b.id)));
    ZUVO_TRY(into_kelmo(block.insert("type", b.type)));
    ZUVO_TRY(into_kelmo(block.insert("position", b.position)));
    ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoText text, into_kelmo(block.insert_container(
                                                   "text", zuvo::ZuvoText::new_detached())));
    if (!b.text.empty()) ZUVO_TRY(into_kelmo(text.insert(0, b.text)));
  }
  doc.commit();
  ZUVO_ASSIGN_OR_RETURN(zuvo::PeerID peer, from_model(random_runtime_peer_id()));
  ZUVO_TRY(into_kelmo(doc.set_peer_id(peer)));
  return doc;
}

KelmoResult<void> validate_supported_schema(const zuvo::ZuvoDoc& doc) {
  const std::int64_t version = i64_field(doc.get_map(kMetaRoot), "schema_version").value_or(0);
  if (version > kSchemaVersion) {
    return KelmoError::unsupported_schema_version(version, kSchemaVersion);
  }
  return {};
}

namespace {

KelmoResult<bool> page_has_content(zuvo::ZuvoMap page) {
  ZUVO_ASSIGN_OR_RETURN(auto list, blocks(page));
  ZUVO_ASSIGN_OR_RETURN(auto ordered, collect_ordered_blocks(list));
  for (const auto& b : ordered) {
    BlockContentProbe probe;
    probe.type = string_field(b.block, "type");
    probe.checked = bool_field(b.block);
    probe.has_target_page_id = string_field(b.block, "target_page_id").has_value();
    probe.has_target_title = string_field(b.block, "target_title").has_value();
    if (auto text = existing_block_text(b.block)) probe.text = text->to_string();
    if (block_has_content(probe)) return true;
  }
  return false;
}

}  // namespace

KelmoResult<void> canonicalize_index_page(zuvo::ZuvoDoc& doc) {
  zuvo::ZuvoMap meta = doc.get_map(kMetaRoot);
  zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);

  std::optional<zuvo::ZuvoMap> index_page;
  if (auto v = pages.get(kIndexPageId)) index_page = v->as_map();
  if (index_page) {
    if (string_field(*index_page, "id") != kIndexPageId) {
      ZUVO_TRY(into_kelmo(index_page->insert("id", std::string(kIndexPageId))));
    }
  } else {
    ZUVO_TRY(insert_page_with_id(pages, kIndexPageId, kIndexTitle));
  }

  std::vector<PageEntry> entries = page_entries(pages);
  // Current titles by key, kept up to date while candidates are retitled or deleted.
  std::map<std::string, std::optional<std::string>, std::less<>> titles;
  for (const auto& e : entries) titles[e.key] = string_field(e.page, "title");

  for (auto& e : entries) {
    if (e.key == kIndexPageId) continue;
    const std::optional<std::string>& title = titles[e.key];
    // Only copies titled "Index" are acted on; a page that was the index under another id but
    // carries another title keeps its title and content.
    if (!title || *title != kIndexTitle) continue;
    ZUVO_ASSIGN_OR_RETURN(bool has_content, page_has_content(e.page));
    if (!has_content) {
      ZUVO_TRY(into_kelmo(pages.delete_(e.key)));
      titles.erase(e.key);
      continue;
    }
    const std::string key = e.key;
    std::string new_title = old_index_title([&](std::string_view candidate) {
      for (const auto& [k, t] : titles) {
        if (k != key && t && *t == candidate) return true;
      }
      return false;
    });
    ZUVO_TRY(into_kelmo(e.page.insert("title", new_title)));
    ZUVO_TRY(into_kelmo(e.page.insert("slug", slugify(new_title))));
    ZUVO_ASSIGN_OR_RETURN(auto title_block, first_title_block(e.page));
    if (title_block) {
      ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoText text, block_text(*title_block));
      ZUVO_TRY(replace_text_minimal(text, new_title));
    }
    titles[e.key] = new_title;
  }

  if (string_field(meta, "index_page_id") != kIndexPageId) {
    ZUVO_TRY(into_kelmo(meta.insert("index_page_id", std::string(kIndexPageId))));
  }
  return {};
}

namespace {

// The duplicate scan riding on the repair's walk: findings so far, or the error that stopped it.
struct DuplicateScan {
  std::vector<BlockDuplicateDiagnostic> found;
  std::optional<KelmoError> error;
};

// The legacy block repair of one page, whose blocks `list` holds `heads`, then the duplicate
// scan of the page when one rides along.
KelmoResult<void> repair_and_scan_page(zuvo::ZuvoMap& page, const zuvo::ZuvoList& list,
                                       std::vector<BlockHead> heads, DuplicateScan* scan) {
  for (BlockHead& h : heads) {
    if (!h.needs_id && h.position) continue;
    ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap block, block_at(list, h.list_index));
    if (h.needs_id) {
      const std::string id = "legacy-" + encoded_container_id(block);
      ZUVO_TRY(into_kelmo(block.insert("id", id)));
      h.set_id(id);
    }
    if (!h.position) {
      h.position = static_cast<std::int64_t>(h.list_index);
      ZUVO_TRY(into_kelmo(block.insert("position", *h.position)));
    }
  }
  if (scan == nullptr || scan->error) return {};
  auto found = page_duplicates(page, list, std::move(heads));
  if (!found) {
    // The scan stops here; the repair goes on, as it would have finished before a scan.
    scan->error = found.error();
    return {};
  }
  for (auto& d : *found) scan->found.push_back(std::move(d));
  return {};
}

KelmoResult<void> ensure_bootstrap_doc_scanning(zuvo::ZuvoDoc& doc, DuplicateScan* scan) {
  zuvo::ZuvoMap meta = doc.get_map(kMetaRoot);
  const bool current_version = i64_field(meta, "schema_version") == kSchemaVersion;
  ZUVO_TRY(validate_supported_schema(doc));
  zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);
  ZUVO_TRY(canonicalize_index_page(doc));

  // Pages are read a batch at a time: the blocks of many pages are read faster together, and a
  // batch's heads take little room. A batch holds the next pages whose blocks list exists, or
  // only the next page when its list is created, at the point where it would be created if the
  // pages were read one by one.
  constexpr std::size_t kPagesPerBatch = 256;
  std::vector<PageEntry> entries = page_entries(pages);
  std::size_t n = 0;
  while (n < entries.size()) {
    std::vector<zuvo::ZuvoList> lists;
    while (n + lists.size() < entries.size() && lists.size() < kPagesPerBatch) {
      auto list = existing_blocks(entries[n + lists.size()].page);
      if (!list) break;
      lists.push_back(std::move(*list));
    }
    if (lists.empty()) {
      ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoList list, blocks(entries[n].page));
      lists.push_back(std::move(list));
    }
    std::vector<std::vector<BlockHead>> batch_heads = read_block_heads(lists);
    for (std::size_t in_batch = 0; in_batch < lists.size(); ++in_batch, ++n) {
      ZUVO_TRY(repair_and_scan_page(entries[n].page, lists[in_batch],
                                    std::move(batch_heads[in_batch]), scan));
    }
  }
  if (!current_version) ZUVO_TRY(into_kelmo(meta.insert("schema_version", kSchemaVersion)));
  doc.commit();
  return {};
}

}  // namespace

KelmoResult<void> ensure_bootstrap_doc(zuvo::ZuvoDoc& doc) {
  return ensure_bootstrap_doc_scanning(doc, nullptr);
}

KelmoResult<void> ensure_bootstrap_doc_and_report_duplicates(zuvo::ZuvoDoc& doc) {
  DuplicateScan scan;
  ZUVO_TRY(ensure_bootstrap_doc_scanning(doc, &scan));
  if (scan.error) return std::move(*scan.error);
  sort_document_diagnostics(scan.found);
  write_duplicate_lines(scan.found);
  return {};
}

KelmoResult<zuvo::ZuvoDoc> fork_document(const zuvo::ZuvoDoc& doc) {
  zuvo::ZuvoDoc copy;
  copy.start_auto_commit();
  ZUVO_TRY(into_kelmo(copy.import_changes(doc.export_changes(zuvo::VersionVector{}))));
  return copy;
}

}  // namespace kelmo
