#pragma once
// Storage of the sync server's workspaces, behind one small interface with two backends (files
// in a data directory, PostgreSQL). A store keeps, per workspace, an optional snapshot and the
// update streams stored after it; the service rebuilds the document from them and appends one
// update stream per push that brought new changes.
//
// Durability: a record counts as stored only once wait_durable() for its ticket has returned
// success. Records are durable in ticket order, so a wait for ticket t also covers every record
// queued before it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zuvo/common/result.h"

namespace kelmo::sync_server {

struct StoreError {
  enum class Kind : std::uint8_t {
    io,       // the storage could not be read or written (may pass)
    damaged,  // what is stored is damaged; the workspace is not served until repaired
  };
  Kind kind = Kind::io;
  std::string message;

  static StoreError io(std::string message) { return {Kind::io, std::move(message)}; }
  static StoreError damaged(std::string message) { return {Kind::damaged, std::move(message)}; }
};

template <typename T>
using StoreResult = zuvo::Result<T, StoreError>;

// What a workspace's document is rebuilt from: the snapshot (an engine snapshot envelope), then
// every update stream after it, in order.
struct StoredHistory {
  std::shared_ptr<const std::vector<std::uint8_t>> snapshot;  // null when there is none
  std::vector<std::vector<std::uint8_t>> updates;
  bool empty() const { return !snapshot && updates.empty(); }
};

// One open workspace's storage. append(), catch_up() and begin_compaction() are called while the
// caller holds the workspace's own lock, in the order in which it applied the changes;
// wait_durable() and finish_compaction() are called without it, from any thread.
class WorkspaceLog {
 public:
  virtual ~WorkspaceLog() = default;

  // Queues an update stream of changes new to the workspace after every record queued before;
  // returns its ticket (1, 2, ...).
  virtual StoreResult<std::uint64_t> append(std::vector<std::uint8_t> record) = 0;
  // The ticket of the latest record queued, 0 before any.
  virtual std::uint64_t last_ticket() const = 0;
  // Returns once every record up to `ticket` is durable. Records queued by other callers in the
  // meantime are written by the same flush (group commit). After a failure every later wait
  // fails too: the log is then unusable and the workspace must be opened again.
  virtual StoreResult<void> wait_durable(std::uint64_t ticket) = 0;

  // What other writers of a shared store stored since the workspace was opened or last caught
  // up; a query that began after `arrived` already answers for the caller. Stores with a single
  // writer return nothing.
  virtual StoreResult<StoredHistory> catch_up(std::chrono::steady_clock::time_point arrived) {
    return StoredHistory{};
  }

  // Whether enough has been appended since the last snapshot to write a new one.
  virtual bool compaction_due() const = 0;
  // Starts a compaction: the caller's document holds everything appended or caught up so far,
  // and its snapshot taken before the lock is released will cover exactly that. Returns a token
  // for finish_compaction, or nothing when a compaction is already running.
  virtual StoreResult<std::optional<std::uint64_t>> begin_compaction() = 0;
  // Stores `snapshot` for the point begin_compaction marked and drops what it covers.
  virtual StoreResult<void> finish_compaction(std::uint64_t token,
                                              std::vector<std::uint8_t> snapshot) = 0;
};

class WorkspaceStore {
 public:
  virtual ~WorkspaceStore() = default;

  struct Opened {
    StoredHistory history;
    std::shared_ptr<WorkspaceLog> log;
  };
  // The stored workspace, or nothing when the store does not know it. The id has been validated
  // (validate_workspace_id).
  virtual StoreResult<std::optional<Opened>> open(const std::string& workspace_id) = 0;
  // Creates the workspace (durably) when it does not exist and opens it.
  virtual StoreResult<Opened> create(const std::string& workspace_id) = 0;

  // Called, on a thread of the store's own, when another server process sharing the storage
  // stored changes to a workspace. Stores that no other process shares never call it.
  using RemoteChangeHandler = std::function<void(const std::string& workspace_id)>;
  virtual void set_remote_change_handler(RemoteChangeHandler handler) {}
};

}  // namespace kelmo::sync_server
