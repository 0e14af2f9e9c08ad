/*
 * Keeps workspace documents in memory in front of a WorkspaceStore and runs the sync exchanges on
 * them. An exchange pins its workspace, loads or catches up the document under that workspace's
 * lock, imports the push, queues what is new to the log and builds the answer, then waits without
 * the lock until the log is durable. A document that may differ from what the store holds is
 * dropped, and the next exchange loads it again. Documents are also unloaded when too many are
 * loaded or when they have been idle. The map lock and a workspace's lock are not held together.
 */
#include "kelmo/sync_server/sync_service.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "log.h"
#include "recent_updates.h"
#include "zuvo/doc.h"
#include "zuvo/encoding.h"

namespace kelmo::sync_server {

namespace {

using Clock = std::chrono::steady_clock;

ExchangeResult failed(ExchangeStatus status, std::string message) {
  ExchangeResult result;
  result.status = status;
  result.message = std::move(message);
  return result;
}

// Logs the detail and gives the client only a general message. Damage and other storage errors
// both become unavailable; only the wording differs.
ExchangeResult storage_failed(const std::string& workspace_id, const StoreError& error) {
  if (error.kind == StoreError::Kind::damaged) {
    logger().error("stored workspace is damaged, not serving it workspace_id={:?} error={}",
                   workspace_id, error.message);
    return failed(ExchangeStatus::unavailable, "stored workspace is damaged");
  }
  logger().error("workspace storage failed workspace_id={:?} error={}", workspace_id,
                 error.message);
  return failed(ExchangeStatus::unavailable, "workspace storage failed");
}

// Clients push update streams only. A snapshot would be loaded whole into a new workspace's
// document, state tables included, without the history being replayed: refused.
bool is_update_stream(std::span<const std::uint8_t> payload) {
  // The size test comes first because bytes 20 and 21 are read after it: a payload of 21 bytes is
  // refused before payload[21] is touched.
  return payload.size() >= 22 && std::memcmp(payload.data(), "zuvo", 4) == 0 && payload[20] == 0 &&
         payload[21] == static_cast<std::uint8_t>(zuvo::EncodeMode::FastUpdates);
}

// Stored bytes that do not import mean damage.
StoreResult<void> apply_updates(zuvo::ZuvoDoc& doc,
                                const std::vector<std::vector<std::uint8_t>>& updates) {
  // Stops at the first update that fails, with the earlier ones already applied. A caller working
  // on a shared document must therefore drop it on error.
  for (std::size_t i = 0; i < updates.size(); ++i)
    if (auto imported = zuvo::import_doc(doc, updates[i]); !imported)
      return StoreError::damaged("stored update " + std::to_string(i) +
                                 " does not import: " + imported.error().message());
  return {};
}

// Brings `doc` up to what `history` holds.
StoreResult<void> apply_history(zuvo::ZuvoDoc& doc, const StoredHistory& history) {
  // Unlike rebuild, this merges the snapshot into a document that already has content, so what it
  // holds is kept.
  if (history.snapshot) {
    if (auto merged = zuvo::import_doc(doc, *history.snapshot); !merged)
      return StoreError::damaged("stored snapshot does not import: " + merged.error().message());
  }
  return apply_updates(doc, history.updates);
}

StoreResult<zuvo::ZuvoDoc> rebuild(const StoredHistory& history) {
  zuvo::ZuvoDoc doc;
  if (history.snapshot) {
    auto loaded = zuvo::from_snapshot(history.snapshot);
    if (!loaded)
      return StoreError::damaged("stored snapshot does not load: " + loaded.error().message());
    doc = std::move(*loaded);
  }
  ZUVO_TRY(apply_updates(doc, history.updates));
  return doc;
}

}  // namespace

// Two kinds of lock: map_mu guards the map and the pin counts, each Workspace's mu its document.
// Code that needs both takes them one after the other, which rules out a deadlock between them.
struct SyncService::Impl {
  struct Workspace {
    explicit Workspace(std::string workspace_id) : id(std::move(workspace_id)) {}
    const std::string id;
    // Serialises the exchanges of this workspace; guards doc and log.
    std::mutex mu;
    // doc and log are set and cleared together. The log is shared so that an exchange can go on
    // waiting on it after the workspace has dropped it.
    std::optional<zuvo::ZuvoDoc> doc;
    std::shared_ptr<WorkspaceLog> log;
    RecentUpdates recent;             // the last records stored, for answers
    std::atomic<bool> loaded{false};  // doc is set; written under mu
    // Guarded by Impl::map_mu.
    std::size_t active = 0;  // exchanges (or unloads) holding it
    // Set at release. Before the first release it holds no useful time, but active is above zero
    // then and the unload scans skip the entry.
    Clock::time_point last_used;
  };

  Impl(std::shared_ptr<WorkspaceStore> s, SyncServiceOptions o)
      : store(std::move(s)), options(std::move(o)) {
    // This clock drives last_used and the idle check; the arrival times handed to the log come
    // from Clock::now() directly.
    if (!options.clock) options.clock = [] { return Clock::now(); };
  }

  ExchangeResult exchange(std::string_view workspace_id, const zuvo::VersionVector& client_version,
                          std::span<const std::uint8_t> payload);
  ExchangeResult run(Workspace& ws, Clock::time_point arrived,
                     const zuvo::VersionVector& client_version,
                     std::span<const std::uint8_t> payload);
  void maybe_compact(Workspace& ws, const std::shared_ptr<WorkspaceLog>& log);

  // Call with ws.mu held. The count rises only when no document was there, so replacing one does
  // not count the workspace twice.
  void set_doc(Workspace& ws, zuvo::ZuvoDoc doc, std::shared_ptr<WorkspaceLog> log) {
    if (!ws.doc) loaded_count.fetch_add(1);
    ws.doc = std::move(doc);
    ws.log = std::move(log);
    ws.recent.clear();
    ws.loaded = true;
  }
  // Call with ws.mu held. It may be called on a workspace that is already empty: the count then
  // stays as it is.
  void drop_doc(Workspace& ws) {
    if (ws.doc) loaded_count.fetch_sub(1);
    ws.doc.reset();
    ws.log.reset();
    ws.recent.clear();
    ws.loaded = false;
  }

  std::shared_ptr<Workspace> acquire(std::string_view workspace_id);
  void release(const std::shared_ptr<Workspace>& ws);
  void unload(std::vector<std::shared_ptr<Workspace>> pinned);
  void erase_if_unused(const std::shared_ptr<Workspace>& ws);  // map_mu held

  std::shared_ptr<WorkspaceStore> store;
  SyncServiceOptions options;
  mutable std::mutex map_mu;
  std::unordered_map<std::string, std::shared_ptr<Workspace>> workspaces;
  // Changed under the locks of different workspaces and read under map_mu or no lock, hence
  // atomic.
  std::atomic<std::size_t> loaded_count{0};
};

// Pins the workspace before its lock is taken, so that it is neither unloaded nor erased while an
// exchange waits or runs. Each call needs one release.
std::shared_ptr<SyncService::Impl::Workspace> SyncService::Impl::acquire(
    std::string_view workspace_id) {
  std::lock_guard lock(map_mu);
  auto it = workspaces.find(std::string(workspace_id));
  if (it == workspaces.end())
    it = workspaces
             .emplace(std::string(workspace_id),
                      std::make_shared<Workspace>(std::string(workspace_id)))
             .first;
  ++it->second->active;
  return it->second;
}

// An entry stays in the map while it is pinned or loaded. Callers pass a pointer they own, not a
// reference into the map, since the erase destroys the map's copy.
void SyncService::Impl::erase_if_unused(const std::shared_ptr<Workspace>& ws) {
  if (ws->active != 0 || ws->loaded) return;
  auto it = workspaces.find(ws->id);
  if (it != workspaces.end() && it->second == ws) workspaces.erase(it);
}

void SyncService::Impl::release(const std::shared_ptr<Workspace>& ws) {
  std::vector<std::shared_ptr<Workspace>> pinned;
  {
    std::lock_guard lock(map_mu);
    --ws->active;
    ws->last_used = options.clock();
    erase_if_unused(ws);
    // Over the cap: unload the least recently used documents that no exchange holds.
    std::size_t excess = loaded_count.load();
    // With a cap of 100, 103 loaded documents give an excess of 3 and 90 give 0; a bare
    // subtraction of unsigned values would wrap around.
    excess = excess > options.max_loaded_workspaces ? excess - options.max_loaded_workspaces : 0;
    while (excess-- > 0) {
      Workspace* oldest = nullptr;
      std::shared_ptr<Workspace> chosen;
      for (const auto& [id, candidate] : workspaces) {
        if (candidate->active != 0 || !candidate->loaded) continue;
        if (!oldest || candidate->last_used < oldest->last_used) {
          oldest = candidate.get();
          chosen = candidate;
        }
      }
      // Everything still loaded is in use. The service stays over the cap until a later release
      // finds a candidate. Pinning the chosen one below also keeps the next pass from picking it
      // again.
      if (!chosen) break;
      ++chosen->active;
      pinned.push_back(std::move(chosen));
    }
  }
  // Outside the block above because unload takes map_mu itself, and a std::mutex must not be
  // locked twice by one thread.
  if (!pinned.empty()) unload(std::move(pinned));
}

void SyncService::Impl::unload(std::vector<std::shared_ptr<Workspace>> pinned) {
  // Pinned (active) so that no exchange is running on them and none unloads them twice; a new
  // exchange that arrives meanwhile waits for the lock and loads the document again.
  for (const auto& ws : pinned) {
    std::lock_guard lock(ws->mu);
    drop_doc(*ws);
  }
  std::lock_guard lock(map_mu);
  for (const auto& ws : pinned) {
    --ws->active;
    // An exchange that arrived during the unload still holds its own pin, so active is not zero
    // and the entry stays for it.
    erase_if_unused(ws);
  }
}

ExchangeResult SyncService::Impl::exchange(std::string_view workspace_id,
                                           const zuvo::VersionVector& client_version,
                                           std::span<const std::uint8_t> payload) {
  // These checks come before acquire, so a refused request leaves no entry in the map.
  if (auto problem = validate_workspace_id(workspace_id))
    return failed(ExchangeStatus::bad_request, *problem);
  if (payload.size() > options.max_payload_bytes)
    return failed(ExchangeStatus::bad_request, "payload is too large");
  if (!payload.empty() && !is_update_stream(payload))
    return failed(ExchangeStatus::bad_request, "payload is not an update stream");
  // Taken before the wait for the workspace's lock, so time spent behind other exchanges does not
  // move the arrival later.
  const Clock::time_point arrived = Clock::now();
  std::shared_ptr<Workspace> ws = acquire(workspace_id);
  ExchangeResult result = run(*ws, arrived, client_version, payload);
  release(ws);
  return result;
}

ExchangeResult SyncService::Impl::run(Workspace& ws, Clock::time_point arrived,
                                      const zuvo::VersionVector& client_version,
                                      std::span<const std::uint8_t> payload) {
  std::unique_lock lock(ws.mu);
  // A new workspace's document is the payload imported into an empty one; when none of its
  // changes waits for a missing one, the payload itself is the record of what is new.
  bool payload_imported = false;
  bool payload_complete = false;
  if (!ws.doc) {
    auto opened = store->open(ws.id);
    if (!opened) return storage_failed(ws.id, opened.error());
    if (!*opened) {
      if (payload.empty()) return failed(ExchangeStatus::not_found, "workspace not found");
      // A payload that does not import creates nothing.
      zuvo::ZuvoDoc probe;
      auto imported = zuvo::import_doc(probe, payload);
      if (!imported)
        return failed(ExchangeStatus::bad_request,
                      "payload is not a valid update stream: " + imported.error().message());
      // False when some changes wait for ones the payload lacks. The record to store is then
      // exported from the document instead of copied from the payload.
      payload_complete = !imported->pending || imported->pending->empty();
      auto created = store->create(ws.id);
      if (!created) return storage_failed(ws.id, created.error());
      // The workspace can come into being between open and create. Its history is then loaded, and
      // the payload is imported further down like any other push.
      if (!created->history.empty()) {
        auto doc = rebuild(created->history);
        if (!doc) return storage_failed(ws.id, doc.error());
        set_doc(ws, std::move(*doc), std::move(created->log));
      } else {
        set_doc(ws, std::move(probe), std::move(created->log));
        payload_imported = true;
      }
    } else {
      auto doc = rebuild((*opened)->history);
      if (!doc) return storage_failed(ws.id, doc.error());
      set_doc(ws, std::move(*doc), std::move((*opened)->log));
    }
  } else {
    // Brings in what reached the store by another way than this document, before the push is
    // imported and the answer is built.
    auto caught = ws.log->catch_up(arrived);
    if (!caught) return storage_failed(ws.id, caught.error());
    if (!caught->empty()) {
      ws.recent.clear();  // answers must not be put together across what came in here
      if (auto applied = apply_history(*ws.doc, *caught); !applied) {
        drop_doc(ws);
        return storage_failed(ws.id, applied.error());
      }
    }
  }

  zuvo::ZuvoDoc& doc = *ws.doc;
  ExchangeResult result;
  if (!payload.empty()) {
    // A payload that became the document is already in it, so the version before it is the empty
    // one. Taking the document's own version here would find nothing new and store nothing.
    const zuvo::VersionVector before = payload_imported ? zuvo::VersionVector{} : doc.oplog_vv();
    // The engine leaves the document exactly as it was when an import fails.
    if (!payload_imported) {
      if (auto imported = zuvo::import_doc(doc, payload); !imported)
        return failed(ExchangeStatus::bad_request,
                      "payload is not a valid update stream: " + imported.error().message());
    }
    // A push the document already holds leaves the version unchanged: nothing is appended and
    // stored_new stays false.
    if (doc.oplog_vv() != before) {
      // Exactly what is new (changes the payload held that the document already had are left
      // out; changes it released from waiting are in).
      auto fresh = payload_imported && payload_complete
                       ? zuvo::Result<std::vector<std::uint8_t>, zuvo::ZuvoEncodeError>(
                             std::vector<std::uint8_t>(payload.begin(), payload.end()))
                       : zuvo::export_doc(doc, zuvo::ExportMode::updates(before));
      if (!fresh) {
        drop_doc(ws);
        return storage_failed(ws.id, StoreError::io("export failed: " + fresh.error().message()));
      }
      // Has to come before append, which is given the bytes by move.
      ws.recent.add(before, doc.oplog_vv(), *fresh);
      auto queued = ws.log->append(std::move(*fresh));
      if (!queued) {
        drop_doc(ws);
        return storage_failed(ws.id, queued.error());
      }
      result.stored_new = true;
    }
  }
  result.server_version = doc.oplog_vv();
  // For example, a client at {A: 5} facing a server at {A: 5, B: 3} lacks three changes of B. A
  // client that has everything gets empty updates. The recent records are tried first, and a full
  // export is made only when they cannot give the answer.
  if (!client_version.includes_vv(result.server_version)) {
    if (auto joined = ws.recent.answer(result.server_version, client_version)) {
      result.updates = std::move(*joined);
    } else {
      auto lacking = zuvo::export_doc(doc, zuvo::ExportMode::updates(client_version));
      if (!lacking)
        return storage_failed(ws.id, StoreError::io("export failed: " + lacking.error().message()));
      result.updates = std::move(*lacking);
    }
  }
  // Everything the answer claims was queued at or before this ticket.
  const std::uint64_t ticket = ws.log->last_ticket();
  std::shared_ptr<WorkspaceLog> log = ws.log;
  // Other exchanges of this workspace can go on while this one waits for storage.
  lock.unlock();

  // A client that pushed nothing waits too: its answer may hold changes another exchange has
  // queued but that are not stored yet.
  if (ticket > 0) {
    if (auto durable = log->wait_durable(ticket); !durable) {
      // The document holds changes that are not stored: forget it, the next exchange loads
      // what the store has.
      lock.lock();
      // Another exchange may have dropped the document and loaded it again meanwhile. The new one
      // has a different log and must be left alone.
      if (ws.log == log) drop_doc(ws);
      return storage_failed(ws.id, durable.error());
    }
  }
  maybe_compact(ws, log);
  return result;
}

// Runs at the end of a successful exchange, before its answer is returned. Failures are logged and
// do not alter that answer.
void SyncService::Impl::maybe_compact(Workspace& ws, const std::shared_ptr<WorkspaceLog>& log) {
  if (!log->compaction_due()) return;
  std::unique_lock lock(ws.mu);
  // The lock was free since the exchange, so the document may have been dropped or reloaded with
  // another log.
  if (ws.log != log || !ws.doc) return;
  // The snapshot must cover everything the store holds up to the point compaction marks.
  auto caught = log->catch_up(Clock::now());
  if (!caught) {
    logger().warn("compaction skipped workspace_id={:?} error={}", ws.id, caught.error().message);
    return;
  }
  if (!caught->empty()) {
    ws.recent.clear();
    if (auto applied = apply_history(*ws.doc, *caught); !applied) {
      drop_doc(ws);
      // Called for its log line; there is no client to give the result to.
      storage_failed(ws.id, applied.error());
      return;
    }
  }
  // The mark and the export below share one hold of the lock, so no exchange can change the
  // document between them.
  auto token = log->begin_compaction();
  if (!token) {
    logger().warn("compaction failed workspace_id={:?} error={}", ws.id, token.error().message);
    return;
  }
  if (!*token) return;
  auto snapshot = zuvo::export_doc(*ws.doc, zuvo::ExportMode::snapshot());
  lock.unlock();
  // The snapshot is a separate copy by now, so finishing needs no lock. After a failed export the
  // token is still handed back, with an empty snapshot, so that the compaction begun above is
  // ended.
  if (!snapshot) {
    logger().warn("compaction failed workspace_id={:?} error={}", ws.id,
                  snapshot.error().message());
    (void)log->finish_compaction(**token, {});
    return;
  }
  if (auto done = log->finish_compaction(**token, std::move(*snapshot)); !done)
    logger().warn("compaction failed workspace_id={:?} error={}", ws.id, done.error().message);
}

SyncService::SyncService(std::shared_ptr<WorkspaceStore> store, SyncServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(store), std::move(options))) {}

// The store is shared and may outlive the service, so the handler is taken out of it here.
SyncService::~SyncService() {
  if (impl_) impl_->store->set_remote_change_handler(nullptr);
}

ExchangeResult SyncService::exchange(std::string_view workspace_id,
                                     const zuvo::VersionVector& client_version,
                                     std::span<const std::uint8_t> payload) {
  return impl_->exchange(workspace_id, client_version, payload);
}

// Pins the idle documents under map_mu, then unloads them without it. Returns how many were
// picked.
std::size_t SyncService::unload_idle() {
  std::vector<std::shared_ptr<Impl::Workspace>> pinned;
  {
    std::lock_guard lock(impl_->map_mu);
    const Clock::time_point now = impl_->options.clock();
    for (const auto& [id, ws] : impl_->workspaces) {
      if (ws->active != 0 || !ws->loaded) continue;
      // With a timeout of 10 minutes, a workspace last used 9 minutes ago stays and one used
      // exactly 10 minutes ago goes.
      if (now - ws->last_used < impl_->options.idle_timeout) continue;
      ++ws->active;
      pinned.push_back(ws);
    }
  }
  const std::size_t count = pinned.size();
  if (count > 0) impl_->unload(std::move(pinned));
  return count;
}

std::size_t SyncService::loaded_workspaces() const { return impl_->loaded_count.load(); }

void SyncService::on_remote_change(WorkspaceStore::RemoteChangeHandler handler) {
  impl_->store->set_remote_change_handler(std::move(handler));
}

}  // namespace kelmo::sync_server
