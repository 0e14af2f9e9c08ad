#pragma once
// SyncService: the sync exchange of the sync server, below its HTTP layer. One call answers one
// POST of a client's envelope (version vector and update stream) for one workspace.
//
// Synchronous and thread-safe: exchanges on one workspace are applied one at a time, exchanges
// on different workspaces run in parallel. Documents are loaded on first use and unloaded when
// idle (unload_idle) or when more than the cap are loaded.
//
// Durability invariant: the version vector an exchange answers never claims a change that is not
// both applied to the document and durably stored. A push's new changes are queued to the store
// in the order they were applied; the answer is computed from the document at that moment and is
// returned only after every record queued up to then is durable, so whatever it claims (the
// caller's changes and every earlier one) is stored. Changes that wait for missing dependencies
// are neither stored nor claimed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/sync_server/workspace_store.h"
#include "zuvo/common/version_vector.h"

namespace kelmo::sync_server {

// Workspace ids come from URLs: non-empty UTF-8 of at most this many bytes, without control
// characters (U+0000 to U+001F, U+007F).
inline constexpr std::size_t kMaxWorkspaceIdBytes = 256;

// Nothing when `id` may name a workspace; otherwise a short reason ("workspace id is empty", ...).
std::optional<std::string> validate_workspace_id(std::string_view id);

enum class ExchangeStatus : std::uint8_t {
  ok,
  not_found,    // a pull of a workspace the server does not know (the route answers 404)
  bad_request,  // a bad workspace id or payload; nothing was stored or changed (400)
  unavailable,  // storage failed or the stored workspace is damaged; see the log (500/503)
};

struct ExchangeResult {
  ExchangeStatus status = ExchangeStatus::ok;
  std::string message;  // a short reason when not ok
  // After the exchange: the server's version vector, and an update stream of exactly the changes
  // the client lacks relative to the version vector it sent (empty when it lacks none).
  zuvo::VersionVector server_version;
  std::vector<std::uint8_t> updates;
  // Whether this push stored changes the server did not have (so other connections of the
  // workspace may be told).
  bool stored_new = false;
};

struct SyncServiceOptions {
  // A loaded document unused for this long is unloaded by unload_idle().
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
  // At most this many documents stay loaded; beyond it the least recently used idle one goes.
  std::size_t max_loaded_workspaces = 1000;
  // Larger payloads are refused as bad requests.
  std::size_t max_payload_bytes = std::size_t{256} << 20;
  // The clock idle times are measured with (tests set their own).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class SyncService {
 public:
  explicit SyncService(std::shared_ptr<WorkspaceStore> store, SyncServiceOptions options = {});
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // One exchange. An empty payload is a pull: not_found for an unknown workspace, no write for a
  // known one. A non-empty payload must be an update stream; it is imported and its new changes
  // stored before the answer; a push to an unknown workspace creates it.
  ExchangeResult exchange(std::string_view workspace_id, const zuvo::VersionVector& client_version,
                          std::span<const std::uint8_t> payload);

  // Unloads every document idle for longer than the idle timeout; returns how many. The front
  // end calls it from a timer (every few seconds).
  std::size_t unload_idle();
  std::size_t loaded_workspaces() const;

  // Called when another server process sharing the store stored changes to a workspace (only
  // with a shared store), on a thread of the store's; the front end tells that workspace's
  // event-stream connections.
  void on_remote_change(WorkspaceStore::RemoteChangeHandler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmo::sync_server
