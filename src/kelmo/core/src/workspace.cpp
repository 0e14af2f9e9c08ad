#include "kelmo/core/workspace.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <system_error>

#include "kelmo/core/persistence.h"
#include "kelmo/model/index_page.h"
#include "kelmo/model/page_links.h"
#include "kelmo/model/page_order.h"
#include "kelmo/model/page_view.h"
#include "kelmo/model/revision.h"
#include "kelmo/model/slugify.h"
#include "kelmo/model/title.h"
#include "kelmo/model/unicode.h"
#include "kelmo/model/uuid.h"
#include "zuvo/encoding.h"

namespace kelmo {

std::shared_ptr<const SnapshotCodec> SnapshotCodec::engine() {
  static const auto codec = [] {
    auto c = std::make_shared<SnapshotCodec>();
    c->export_snapshot = [](const zuvo::ZuvoDoc& doc) {
      return zuvo::export_doc(doc, zuvo::ExportMode::snapshot());
    };
    c->export_snapshot_pieces = [](const zuvo::ZuvoDoc& doc) {
      return zuvo::export_snapshot_pieces(doc, /*seal=*/false);
    };
    c->load_snapshot = [](std::span<const std::uint8_t> bytes) {
      return zuvo::from_snapshot(bytes);
    };
    c->load_snapshot_shared = [](std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
      return zuvo::from_snapshot(std::move(bytes));
    };
    c->import_bytes =
        [](zuvo::ZuvoDoc& doc,
           std::span<const std::uint8_t> bytes) -> zuvo::Result<void, zuvo::ZuvoError> {
      ZUVO_TRY(zuvo::import_doc(doc, bytes));
      return {};
    };
    return std::shared_ptr<const SnapshotCodec>(std::move(c));
  }();
  return codec;
}

KelmoResult<KelmoWorkspace> KelmoWorkspace::open(KelmoConfig config) {
  return open(std::move(config), SnapshotCodec::engine());
}

KelmoResult<KelmoWorkspace> KelmoWorkspace::open(KelmoConfig config,
                                                 std::shared_ptr<const SnapshotCodec> codec) {
  // Held for the whole open so that processes sharing the data directory bootstrap one after
  // the other. Taking it also creates the data directory on first start.
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config.workspace_path));
  KelmoWorkspace ws(std::move(config), std::move(codec));

  const std::optional<FileStamp> stamp = settled_file_stamp(ws.config_.workspace_path);
  // Held shared: the document may keep the file's bytes (the parts of the next save that do not
  // change).
  std::shared_ptr<const std::vector<std::uint8_t>> file;
  {
    ZUVO_ASSIGN_OR_RETURN(auto bytes, read_optional_file(ws.config_.workspace_path));
    if (bytes && !bytes->empty())
      file = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  }
  const bool created = file == nullptr;
  if (created) {
    ZUVO_ASSIGN_OR_RETURN(ws.doc_, bootstrap_doc());
  } else {
    ZUVO_ASSIGN_OR_RETURN(
        ws.doc_, into_kelmo(ws.codec_->load_snapshot_shared ? ws.codec_->load_snapshot_shared(file)
                                                            : ws.codec_->load_snapshot(*file)));
    ws.doc_.start_auto_commit();
    ws.last_disk_hash_ = content_hash(*file);
    ws.last_disk_stamp_ = stamp;
  }
  ws.doc_.set_record_timestamp(true);
  configure_text_styles(ws.doc_);

  ZUVO_ASSIGN_OR_RETURN(SyncState checkpoint, load_sync_state_file(ws.config_.sync_state_path));
  ws.sync_state_ = filter_sync_state(std::move(checkpoint), ws.config_.settings().server_url,
                                     ws.config_.workspace_id);

  const zuvo::VersionVector before = ws.doc_.oplog_vv();
  ZUVO_TRY(ensure_bootstrap_doc_and_report_duplicates(ws.doc_));
  if (created || ws.doc_.oplog_vv() != before) ZUVO_TRY(ws.save_unlocked());
  return ws;
}

// ---- Settings ----

KelmoResult<KelmoSettings> KelmoWorkspace::update_settings(const KelmoSettings& next) {
  const KelmoSettings before = config_.settings();
  ZUVO_ASSIGN_OR_RETURN(KelmoSettings saved, config_.update_settings(next));
  if (saved.server_url != before.server_url || saved.sync_token != before.sync_token) {
    // The checkpoint describes what the old server (or account) had.
    ZUVO_TRY(reset_sync_checkpoint());
  }
  return saved;
}

KelmoResult<KelmoSettings> KelmoWorkspace::update_last_viewed_page_id(
    const std::optional<std::string>& page_id) {
  std::optional<std::string> stored = page_id;
  if (stored && !page_map(trim_whitespace(*stored))) stored.reset();
  return config_.update_last_viewed_page_id(stored);
}

// ---- Document access ----

KelmoResult<std::string> KelmoWorkspace::index_page_id() const {
  auto id = string_field(doc_.get_map(kMetaRoot), "index_page_id");
  if (!id) return KelmoError::invalid_shape(shape_detail::kMissingIndexPageId);
  return *id;
}

zuvo::ZuvoMap KelmoWorkspace::pages() const { return doc_.get_map(kPagesRoot); }

KelmoResult<zuvo::ZuvoMap> KelmoWorkspace::page_map(std::string_view id) const {
  if (auto v = pages().get(id)) {
    if (auto map = v->as_map()) return *map;
  }
  return KelmoError::page_not_found(std::string(id));
}

// ---- Pages ----

KelmoResult<WorkspaceView> KelmoWorkspace::view(const std::optional<std::string>& requested) {
  ZUVO_ASSIGN_OR_RETURN(std::string index, index_page_id());
  KelmoResult<PageView> current = get_page(requested ? *requested : index);
  if (!current) current = get_page(index);
  if (!current) return std::move(current).error();
  ZUVO_ASSIGN_OR_RETURN(auto all, list_pages());
  WorkspaceView view;
  view.workspace_id = config_.workspace_id;
  view.index_page_id = std::move(index);
  view.recent_pages = recent_page_list(all);
  view.all_pages = std::move(all);
  view.current_page = std::move(current).value();
  return view;
}

KelmoWorkspace::PageCache& KelmoWorkspace::page_cache_at(std::uint64_t content_version) {
  if (page_cache_.content_version != content_version) page_cache_ = {content_version, {}, {}};
  return page_cache_;
}

KelmoResult<std::vector<PageSummary>> KelmoWorkspace::list_pages() {
  const std::uint64_t version = doc_.content_version();
  if (const auto& cached = page_cache_at(version).listed) return *cached;
  ZUVO_ASSIGN_OR_RETURN(std::string index, index_page_id());
  std::vector<zuvo::ZuvoMap> maps;
  pages().for_each([&](std::string_view, const zuvo::ValueOrContainer& v) {
    if (auto map = v.as_map()) maps.push_back(*map);
  });
  std::vector<PageSummary> out;
  out.reserve(maps.size());
  for (const auto& page : maps) {
    if (auto summary = page_summary(page)) out.push_back(std::move(summary).value());
  }
  sort_page_list(out, index);
  // Reading may have rebuilt damaged content, which moves the version on: then nothing is kept.
  if (doc_.content_version() == version) page_cache_at(version).listed = out;
  return out;
}

KelmoResult<std::vector<PageSummary>> KelmoWorkspace::recent_pages() {
  ZUVO_ASSIGN_OR_RETURN(auto all, list_pages());
  return recent_page_list(std::move(all));
}

namespace {

KelmoResult<std::vector<BlockView>> render_blocks(const zuvo::ZuvoMap& pages, zuvo::ZuvoMap& page) {
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoList list, blocks(page));
  ZUVO_ASSIGN_OR_RETURN(auto ordered, collect_ordered_blocks(list));
  std::vector<BlockView> views;
  views.reserve(ordered.size());
  for (const auto& b : ordered) {
    ZUVO_ASSIGN_OR_RETURN(BlockView v, block_view(pages, b.block));
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace

KelmoResult<PageView> KelmoWorkspace::get_page(std::string_view id) {
  if (page_rendered_while_frozen_ && page_rendered_while_frozen_->first == id) {
    return page_rendered_while_frozen_->second;
  }
  KelmoResult<PageView> view = render_page(id);
  if (document_frozen_ && view) page_rendered_while_frozen_.emplace(std::string(id), *view);
  return view;
}

KelmoResult<PageView> KelmoWorkspace::render_page(std::string_view id) {
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page, page_map(id));
  auto read = string_fields<5>(page, {"id", "title", "slug", "created_at", "updated_at"});
  PageFields fields;
  fields.id = std::move(read[0]);
  fields.title = std::move(read[1]);
  fields.slug = std::move(read[2]);
  fields.created_at = std::move(read[3]);
  fields.updated_at = std::move(read[4]);
  // Shape errors of the page come before those of its blocks.
  ZUVO_TRY(from_model(kelmo::page_summary(fields)));
  ZUVO_ASSIGN_OR_RETURN(auto views, render_blocks(pages(), page));
  return from_model(page_view(fields, std::move(views)));
}

KelmoResult<std::string> KelmoWorkspace::page_revision(const zuvo::ZuvoMap& page) {
  zuvo::ZuvoMap p = page;
  ZUVO_ASSIGN_OR_RETURN(auto views, render_blocks(pages(), p));
  return from_model(revision_for_blocks(views));
}

KelmoResult<zuvo::ZuvoMap> KelmoWorkspace::create_page_inner_with_title_block(
    std::string_view title) {
  ZUVO_ASSIGN_OR_RETURN(std::string id, from_model(uuid_v4()));
  zuvo::ZuvoMap all = pages();
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page, insert_page_with_id(all, id, title));
  doc_.commit();
  return page;
}

KelmoResult<PageView> KelmoWorkspace::create_page(const std::optional<std::string>& title) {
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config_.workspace_path));
  ZUVO_TRY(refresh_from_disk_unlocked());
  const std::string name = title ? clean_title(*title) : std::string(kUntitled);
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page, create_page_inner_with_title_block(name));
  auto id = string_field(page, "id");
  if (!id) return KelmoError::invalid_shape(shape_detail::kPageMissingId);
  ZUVO_TRY(save_unlocked());
  return get_page(*id);
}

KelmoResult<void> KelmoWorkspace::delete_page(std::string_view id) {
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config_.workspace_path));
  ZUVO_TRY(refresh_from_disk_unlocked());
  ZUVO_ASSIGN_OR_RETURN(std::string index, index_page_id());
  if (id == index) return KelmoError::cannot_delete_index_page();
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page, page_map(id));
  const std::string deleted_title = string_field(page, "title").value_or(std::string(kUntitled));
  const nlohmann::json frozen = unresolved_page_link_value(id, deleted_title);
  const zuvo::ZuvoValue frozen_value = zuvo_value_from_json(frozen);

  // Freeze every link to the page so that it keeps showing the title it had.
  std::vector<zuvo::ZuvoMap> maps;
  pages().for_each([&](std::string_view, const zuvo::ValueOrContainer& v) {
    if (auto map = v.as_map()) maps.push_back(*map);
  });
  for (auto& other : maps) {
    auto v = other.get("blocks");
    auto list = v ? v->as_list() : std::nullopt;
    if (!list) continue;
    const std::uint32_t n = list->len();
    for (std::uint32_t i = 0; i < n; ++i) {
      auto element = list->get(i);
      auto block = element ? element->as_map() : std::nullopt;
      if (!block) continue;
      if (string_field(*block, "target_page_id") == id) {
        ZUVO_TRY(into_kelmo(block->insert("target_title", deleted_title)));
      }
      auto text = existing_block_text(*block);
      if (!text) continue;
      for (const auto& [start, end] : page_link_ranges_to(text_runs(*text), id)) {
        const auto s = static_cast<std::uint32_t>(start);
        const auto e = static_cast<std::uint32_t>(end);
        ZUVO_TRY(into_kelmo(text->unmark(s, e, "page_link")));
        ZUVO_TRY(into_kelmo(text->mark(s, e, "page_link", frozen_value)));
      }
    }
  }
  zuvo::ZuvoMap all = pages();
  ZUVO_TRY(into_kelmo(all.delete_(id)));
  doc_.commit();
  return save_unlocked();
}

// ---- Workspace file ----

namespace {

// SHA-256 of the pieces taken one after the other: content_hash of their join.
ContentHash content_hash_of(ByteSpans pieces) {
  ContentHasher hasher;
  for (const auto& piece : pieces) hasher.update(piece);
  return hasher.finish();
}

// The snapshot to save, as pieces: straight from the engine's buffers when the codec can, else
// its bytes as one piece.
KelmoResult<zuvo::SnapshotPieces> snapshot_pieces(const SnapshotCodec& codec,
                                                  const zuvo::ZuvoDoc& doc) {
  if (codec.export_snapshot_pieces) return into_kelmo(codec.export_snapshot_pieces(doc));
  ZUVO_ASSIGN_OR_RETURN(auto bytes, into_kelmo(codec.export_snapshot(doc)));
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  zuvo::SnapshotPieces out;
  out.pieces.emplace_back(*owned);
  out.size = owned->size();
  out.keep_alive.push_back(std::move(owned));
  return out;
}

}  // namespace

// The digest of a saved snapshot, computed only when someone asks for it. After most saves nobody
// does: the next refresh finds the kept file unchanged and reads nothing. The pieces it holds are
// mostly the export cache's own buffers, which later exports share rather than copy.
class DiskDigest {
 public:
  explicit DiskDigest(zuvo::SnapshotPieces snapshot) : snapshot_(std::move(snapshot)) {}
  DiskDigest(const DiskDigest&) = delete;
  DiskDigest& operator=(const DiskDigest&) = delete;

  ContentHash get() const { return content_hash_of(ByteSpans(snapshot_.pieces)); }

 private:
  const zuvo::SnapshotPieces snapshot_;
};

KelmoResult<void> KelmoWorkspace::save_unlocked() {
  const std::function<void()> work = std::exchange(while_saving_, nullptr);
  ZUVO_ASSIGN_OR_RETURN(zuvo::SnapshotPieces snapshot, snapshot_pieces(*codec_, doc_));
  // The caller's work runs while the file is written and synced, which mostly waits on the disk;
  // the writer touches nothing but the exported pieces, which later edits of the document leave
  // as they are. The header's checksum covers all the rest, so it is computed while the rest is
  // written, and the header goes to the file last.
  std::promise<void> sealed;
  std::shared_future<void> sealed_done = sealed.get_future().share();
  auto seal = [&] {
    snapshot.seal();
    sealed.set_value();
  };
  std::function<void()> head_ready;
  if (snapshot.unsealed_head) head_ready = [sealed_done] { sealed_done.wait(); };
  // The file saved last stays held until the new one has replaced it (see retire_written_file).
  std::optional<WrittenFile> previous = std::exchange(own_write_, std::nullopt);
  auto write = [&] {
    return atomic_write_kept(config_.workspace_path, ByteSpans(snapshot.pieces), head_ready);
  };
  std::optional<KelmoResult<std::optional<WrittenFile>>> outcome;
  if (work) {
    auto pending = std::async(std::launch::async, write);
    seal();
    {
      document_frozen_ = true;
      struct Thaw {
        KelmoWorkspace& ws;
        ~Thaw() {
          ws.document_frozen_ = false;
          ws.page_rendered_while_frozen_.reset();
        }
      } thaw{*this};
      work();
    }
    outcome.emplace(pending.get());
  } else {
    auto sealing = std::async(std::launch::async, seal);
    outcome.emplace(write());
    sealing.get();
  }
  retire_written_file(std::move(previous));
  auto& written = *outcome;
  if (!written) return std::move(written).error();
  // The digest is only needed when the file is next compared with what this process wrote, so it
  // is left until then; the pieces stay alive meanwhile.
  pending_disk_hash_ = std::make_shared<DiskDigest>(std::move(snapshot));
  // Just written, the file is not settled; unless it can be kept, the next refresh reads it once
  // more.
  last_disk_stamp_.reset();
  own_write_ = std::move(*written);
  return {};
}

// Once a file this process wrote has been replaced, the hold kept on it is the last one: letting
// go makes the file system free its blocks, which for a large workspace takes as long as a good
// part of a save. Held through the replacing rename, the old file costs that rename nothing, and
// it is let go here, beside the command rather than in its way.
void KelmoWorkspace::retire_written_file(std::optional<WrittenFile> file) {
  if (!file) return;
  if (retiring_.valid()) retiring_.wait();
  try {
    retiring_ = std::async(std::launch::async, [held = std::move(*file)]() mutable {
      WrittenFile gone = std::move(held);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the file is let go here, with the lambda that held it.
  }
}

void KelmoWorkspace::settle_disk_hash() const {
  if (!pending_disk_hash_) return;
  last_disk_hash_ = pending_disk_hash_->get();
  pending_disk_hash_.reset();
}

KelmoResult<void> KelmoWorkspace::refresh_from_disk() {
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config_.workspace_path));
  return refresh_from_disk_unlocked();
}

KelmoResult<void> KelmoWorkspace::refresh_from_disk_unlocked() {
  // A digest still to be computed is as good as known: the file it belongs to was written.
  const bool hash_known = pending_disk_hash_ || last_disk_hash_;
  if (own_write_) {
    if (hash_known && own_write_->unchanged_at(config_.workspace_path)) return {};
    retire_written_file(std::exchange(own_write_, std::nullopt));
  }
  const std::optional<FileStamp> stamp = settled_file_stamp(config_.workspace_path);
  if (stamp && hash_known && stamp == last_disk_stamp_) return {};
  ZUVO_ASSIGN_OR_RETURN(auto bytes, read_optional_file(config_.workspace_path));
  if (!bytes || bytes->empty()) return {};
  const ContentHash hash = content_hash(*bytes);
  settle_disk_hash();
  if (last_disk_hash_ != hash) {
    ZUVO_TRY(import_reconciled(*bytes));
    last_disk_hash_ = hash;
  }
  last_disk_stamp_ = stamp;
  return {};
}

KelmoResult<bool> KelmoWorkspace::import_reconciled(std::span<const std::uint8_t> bytes) {
  // Pending operations must be part of the history the copy starts from.
  doc_.commit();
  const zuvo::VersionVector before = doc_.oplog_vv();
  const zuvo::PeerID peer = doc_.peer_id();
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoDoc copy, fork_document(doc_));
  ZUVO_TRY(into_kelmo(copy.set_peer_id(peer)));
  copy.set_record_timestamp(true);
  configure_text_styles(copy);
  ZUVO_TRY(into_kelmo(codec_->import_bytes(copy, bytes)));
  ZUVO_TRY(ensure_bootstrap_doc(copy));

  // A merge may leave a page whose title block and "title" key disagree.
  std::vector<zuvo::ZuvoMap> maps;
  copy.get_map(kPagesRoot).for_each([&](std::string_view, const zuvo::ValueOrContainer& v) {
    if (auto map = v.as_map()) maps.push_back(*map);
  });
  for (auto& page : maps) {
    ZUVO_ASSIGN_OR_RETURN(auto text, first_title_block_text(page));
    if (!text) continue;
    const std::string title = clean_title(*text);
    if (string_field(page, "title") != title) ZUVO_TRY(into_kelmo(page.insert("title", title)));
    const std::string slug = slugify(title);
    if (string_field(page, "slug") != slug) ZUVO_TRY(into_kelmo(page.insert("slug", slug)));
  }
  copy.commit();
  ZUVO_TRY(report_duplicate_blocks_for_doc(copy));
  const bool changed = copy.oplog_vv() != before;
  doc_ = std::move(copy);
  return changed;
}

// ---- Sync checkpoint ----

KelmoResult<void> KelmoWorkspace::save_sync_state() {
  return save_sync_state_file(config_.sync_state_path, sync_state_);
}

KelmoResult<void> KelmoWorkspace::reset_sync_checkpoint() {
  sync_state_ = SyncState{};
  return save_sync_state();
}

}  // namespace kelmo
