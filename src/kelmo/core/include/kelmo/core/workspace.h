#pragma once
// KelmoWorkspace: the open workspace of this process: configuration and settings, the sync
// checkpoint, the document holding every page, and the digest of the snapshot file last read or
// written (so that a refresh merges only what another process saved).
//
// Operations that change the document take the workspace file lock, merge the file first
// (refresh_from_disk_unlocked), change, commit, and save a full snapshot; the `_unlocked`
// variants expect the caller to hold that lock. Read-only operations use the document as last
// refreshed and take no lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/core/config.h"
#include "kelmo/core/doc_schema.h"
#include "kelmo/core/error.h"
#include "kelmo/core/persistence.h"
#include "kelmo/core/sync.h"
#include "kelmo/core/sync_state.h"
#include "kelmo/model/content_hash.h"
#include "kelmo/model/inputs.h"
#include "kelmo/model/search.h"
#include "kelmo/model/text_search.h"
#include "kelmo/model/views.h"
#include "zuvo/doc.h"
#include "zuvo/encoding.h"

namespace kelmo {

class DiskDigest;
class PageTextIndex;

// How a document becomes snapshot bytes and back. The engine's binary formats unless a caller
// (a tool or a test) supplies another codec.
struct SnapshotCodec {
  std::function<zuvo::Result<std::vector<std::uint8_t>, zuvo::ZuvoEncodeError>(
      const zuvo::ZuvoDoc&)>
      export_snapshot;
  // The same bytes as pieces to be written one after the other, sparing the join, possibly with
  // the header still to be sealed (see zuvo::SnapshotPieces); when unset, saving uses
  // export_snapshot.
  std::function<zuvo::Result<zuvo::SnapshotPieces, zuvo::ZuvoEncodeError>(const zuvo::ZuvoDoc&)>
      export_snapshot_pieces;
  std::function<zuvo::Result<zuvo::ZuvoDoc, zuvo::ZuvoError>(std::span<const std::uint8_t>)>
      load_snapshot;
  // The same from a buffer the document may keep (sparing copies of its tables); when unset,
  // opening uses load_snapshot.
  std::function<zuvo::Result<zuvo::ZuvoDoc, zuvo::ZuvoError>(
      std::shared_ptr<const std::vector<std::uint8_t>>)>
      load_snapshot_shared;
  // Merges a snapshot or an update stream into the document.
  std::function<zuvo::Result<void, zuvo::ZuvoError>(zuvo::ZuvoDoc&, std::span<const std::uint8_t>)>
      import_bytes;

  static std::shared_ptr<const SnapshotCodec> engine();
};

struct UpdatePageRequest {
  std::string page_id;
  std::vector<PageMutation> mutations;
  std::optional<std::string> expected_revision;
};

struct UpdatePageBlocksRequest {
  std::string page_id;
  std::vector<BlockInput> blocks;
  // A page revision ("sha256:..."), despite the name.
  std::optional<std::string> expected_updated_at;
};

struct UpdateNoteRequest {
  std::string page_id;
  std::vector<NoteAction> actions;
  std::optional<std::string> expected_updated_at;
};

// Writes "position" = 0, 1, 2, ... in the order of `ids`, skipping blocks already in place.
// InvalidShape when the ids and the page's blocks do not match one to one.
KelmoResult<void> set_block_order(const zuvo::ZuvoList& list, std::span<const std::string> ids);

class KelmoWorkspace {
 public:
  // Takes the workspace file lock for the duration of the open: loads workspace.zuvo or
  // bootstraps a new document, repairs the schema, reads the sync checkpoint, and saves when
  // the document is new or was repaired. Failures are KelmoError.
  static KelmoResult<KelmoWorkspace> open(KelmoConfig config);
  static KelmoResult<KelmoWorkspace> open(KelmoConfig config,
                                          std::shared_ptr<const SnapshotCodec> codec);

  KelmoWorkspace(KelmoWorkspace&&) noexcept = default;
  KelmoWorkspace& operator=(KelmoWorkspace&&) noexcept = default;
  KelmoWorkspace(const KelmoWorkspace&) = delete;
  KelmoWorkspace& operator=(const KelmoWorkspace&) = delete;

  const KelmoConfig& config() const { return config_; }
  const std::string& workspace_id() const { return config_.workspace_id; }
  const zuvo::ZuvoDoc& doc() const { return doc_; }
  zuvo::ZuvoDoc& doc() { return doc_; }
  const SyncState& sync_state() const { return sync_state_; }
  SyncState& sync_state() { return sync_state_; }
  const std::optional<ContentHash>& last_disk_hash() const {
    settle_disk_hash();
    return last_disk_hash_;
  }

  // ---- Settings ----
  KelmoSettings settings() const { return config_.settings(); }
  // Saves the settings; a changed server URL or sync password clears the sync checkpoint.
  KelmoResult<KelmoSettings> update_settings(const KelmoSettings& next);
  // Stores the last viewed page id; an id naming no page is stored as absent.
  KelmoResult<KelmoSettings> update_last_viewed_page_id(const std::optional<std::string>& page_id);

  // ---- Document access ----
  KelmoResult<std::string> index_page_id() const;
  zuvo::ZuvoMap pages() const;
  // PageNotFound when the entry is missing or not a map.
  KelmoResult<zuvo::ZuvoMap> page_map(std::string_view id) const;

  // ---- Pages ----
  // The requested page, or the index page when it is absent or unknown.
  KelmoResult<WorkspaceView> view(const std::optional<std::string>& requested);
  KelmoResult<std::vector<PageSummary>> list_pages();
  KelmoResult<std::vector<PageSummary>> recent_pages();
  KelmoResult<PageView> get_page(std::string_view id);
  KelmoResult<std::string> page_revision(const zuvo::ZuvoMap& page);
  KelmoResult<PageView> create_page(const std::optional<std::string>& title);
  // Links to the page stay in place and keep showing its last title.
  KelmoResult<void> delete_page(std::string_view id);
  // New page (random id, title block, empty paragraph), committed, not saved.
  KelmoResult<zuvo::ZuvoMap> create_page_inner_with_title_block(std::string_view title);

  // ---- Blocks ----
  // Writes `input` into the block map: kind keys, minimal text change, per-character marks.
  KelmoResult<void> update_block(zuvo::ZuvoMap block, const BlockInput& input);
  // update_block unless the block already shows what the input asks for.
  KelmoResult<void> update_existing_block_if_changed(const zuvo::ZuvoMap& block,
                                                     const BlockInput& input);

  // ---- Search and links ----
  // Never fails: broken pages are left out. Limit 32 when absent, 1..100.
  std::vector<PageSearchResult> search_pages(std::string_view query,
                                             std::optional<std::size_t> limit = std::nullopt);
  // The page titled `title` (ignoring case), created when none is.
  KelmoResult<PageSummary> resolve_page_link(std::string_view title);
  // Every page whose title or blocks hold all the query's words (see text_search.h). Never
  // fails: pages that cannot be read are left out. Limit 50 when absent, 1..500.
  std::vector<TextSearchResult> search_text(std::string_view query,
                                            std::optional<std::size_t> limit = std::nullopt);
  // The links to a page from other pages' page-link blocks and marks; PageNotFound for a page
  // that does not exist.
  KelmoResult<std::vector<Backlink>> backlinks(std::string_view page_id);

  // ---- Page edits ----
  KelmoResult<PageView> update_page(const UpdatePageRequest& request);
  KelmoResult<PageView> update_page_blocks(const UpdatePageBlocksRequest& request);
  KelmoResult<PageView> update_page_blocks_unlocked(const UpdatePageBlocksRequest& request);

  // ---- Notes ----
  KelmoResult<NoteSnapshot> read_note(std::string_view id);
  KelmoResult<NoteSnapshot> update_note(const UpdateNoteRequest& request);

  // ---- Workspace file ----
  // Hands `work` to the next save, which runs it while the file is being written and synced and
  // then drops it; nullptr withdraws it. An answer rendered from memory there costs almost no
  // time of its own. `work` must not touch the workspace file and must only read the document,
  // which stands still meanwhile (views rendered there reuse what the last such views found);
  // whether it ran tells whether a save happened.
  void run_while_saving(std::function<void()> work) { while_saving_ = std::move(work); }
  KelmoResult<void> save_unlocked();
  KelmoResult<void> refresh_from_disk();
  KelmoResult<void> refresh_from_disk_unlocked();
  // Merges snapshot or update bytes through a copy of the document, repairs it and installs
  // it; whether the version changed. On error the document is left as it was.
  KelmoResult<bool> import_reconciled(std::span<const std::uint8_t> bytes);

  // ---- Sync ----
  // Under the workspace file lock, after merging what other processes saved: the request that
  // sends the server every change it is not known to have (everything when the checkpoint does
  // not belong to this server and workspace, or claims more than the document holds).
  // MissingServerUrl, then MissingSyncToken, when sync is not configured.
  KelmoResult<SyncPushRequest> prepare_sync_push();
  // The same with an empty payload: asks for what the server has.
  KelmoResult<SyncPullRequest> prepare_sync_pull();
  // Decodes the server's answer before touching anything, then under the workspace file lock
  // merges its updates (saving when that changed the document) and stores the server's version
  // as the checkpoint. On an error before the merge nothing changes.
  KelmoResult<SyncReport> apply_sync_response(std::size_t sent_bytes,
                                              std::span<const std::uint8_t> response);
  // The event stream to listen to, when sync is configured.
  std::optional<SyncEventsSubscription> sync_events_subscription() const;
  KelmoResult<void> save_sync_state();
  KelmoResult<void> reset_sync_checkpoint();

 private:
  KelmoWorkspace(KelmoConfig config, std::shared_ptr<const SnapshotCodec> codec)
      : config_(std::move(config)), codec_(std::move(codec)) {}

  KelmoResult<zuvo::ZuvoMap> page_map_for_edit(std::string_view id);
  // get_page without the view kept while the document stands still.
  KelmoResult<PageView> render_page(std::string_view id);
  KelmoResult<PageView> finish_page_edit(zuvo::ZuvoMap& page, std::string_view page_id,
                                         const std::string& old_revision);
  KelmoResult<nlohmann::json> page_link_mark_value(const std::optional<std::string>& target_id,
                                                   const std::string& title);
  KelmoResult<void> reconcile_marks(zuvo::ZuvoText& text, std::span<const RichTextSpanInput> spans);

  KelmoConfig config_;
  SyncState sync_state_;
  zuvo::ZuvoDoc doc_;
  // Takes the digest of the last save into last_disk_hash_ when it is still to be computed.
  void settle_disk_hash() const;

  mutable std::optional<ContentHash> last_disk_hash_;
  // The snapshot the last save wrote, whose digest is computed only when asked for; present in
  // place of last_disk_hash_ until settle_disk_hash takes it.
  mutable std::shared_ptr<DiskDigest> pending_disk_hash_;
  // The file as it stood when it last had `last_disk_hash_`: while it stands unchanged a refresh
  // need not read and hash it again. Taken before reading, so that a file replaced meanwhile is
  // read again next time rather than skipped.
  std::optional<FileStamp> last_disk_stamp_;
  // The file this process saved last, while it can vouch that the file still holds those bytes:
  // then a refresh right after the save need not read it back.
  std::optional<WrittenFile> own_write_;
  // Lets go of a file this process wrote, on a thread of its own (see the definition).
  void retire_written_file(std::optional<WrittenFile> file);
  std::future<void> retiring_;
  std::function<void()> while_saving_;
  // While a save writes the file the document stands still: the page last rendered meanwhile is
  // kept (under the id it was asked for) until the save is done, so that rendering it again there
  // costs nothing.
  bool document_frozen_ = false;
  std::optional<std::pair<std::string, PageView>> page_rendered_while_frozen_;
  // What the page list and search read of every page, kept while the document's content stands
  // still (its content version unchanged); each part is filled when first asked for.
  struct PageCache {
    std::uint64_t content_version = 0;
    std::optional<std::vector<PageSummary>> listed;
    std::optional<std::vector<SearchPage>> searched;
  };
  PageCache page_cache_;
  // The cache, emptied first if the content has moved on from `content_version`.
  PageCache& page_cache_at(std::uint64_t content_version);
  std::shared_ptr<const SnapshotCodec> codec_;
  // What full-text search and backlinks read, brought up to date when they are asked.
  std::shared_ptr<PageTextIndex> text_index_;
  PageTextIndex& text_index();
};

}  // namespace kelmo
