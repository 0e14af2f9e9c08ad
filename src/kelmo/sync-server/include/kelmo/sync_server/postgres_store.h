#pragma once
// The PostgreSQL backend of the workspace store. Several sync server processes may share one
// database and serve the same workspaces:
//
// - kelmo_sync_workspaces (id, head_seq, compacted_seq), kelmo_sync_updates (workspace_id, seq,
//   origin, payload) and kelmo_sync_snapshots (workspace_id, covers_seq, payload) are created
//   when missing. Workspace ids are stored as bytea, exactly as given.
// - A push's records are inserted in one transaction, with synchronous commit, numbered from
//   the workspace's head_seq under its row lock, so that sequence numbers of a workspace commit
//   in order. Pushes that wait together share one transaction.
// - Before answering, each process catches up from the rows after the last sequence it saw
//   (other processes' rows; its own it already applied), and a listener connection hears the
//   NOTIFY every push sends, for the remote-change handler.
// - Compaction stores a snapshot covering the rows up to a sequence and deletes those rows.
//
// Every statement is parameterised; no SQL text is ever built from input.

#include <cstddef>
#include <memory>
#include <string>

#include "kelmo/sync_server/workspace_store.h"

namespace kelmo::sync_server {

struct PostgresStoreOptions {
  // A libpq connection string ("host=/run/postgresql dbname=kelmo", a postgresql:// URI, ...).
  std::string conninfo;
  // Connections for pushes and reads, so that pushes to different workspaces commit in
  // parallel; one more connection listens for notifications.
  std::size_t pool_size = 16;
  std::size_t compact_after_records = 20000;
  std::size_t compact_after_bytes = std::size_t{64} << 20;
};

// Connects, creates the tables when missing and starts the listener.
StoreResult<std::shared_ptr<WorkspaceStore>> open_postgres_store(PostgresStoreOptions options);

}  // namespace kelmo::sync_server
