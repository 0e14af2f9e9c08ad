#pragma once
// The file backend of the workspace store: one folder per workspace under the data directory,
// each holding the workspace id, an append-only log of update records and, after compaction, a
// snapshot. Pushes that arrive together share one fsync. One process owns a data directory at a
// time (a lock file in it says so).
//
//   <data>/LOCK                                  held while a store has the directory open
//   <data>/workspaces/<sha256 of the id, hex>/   one workspace
//       id                                       the workspace id, exactly
//       log-<generation>.wal                     records appended after snapshot <generation>
//       snapshot-<generation>.zsnap              the document up to the start of that log
//
// Generations are 16 lowercase hex digits. Compaction starts log g+1, writes snapshot g+1 to a
// temporary file, renames it into place, then deletes the files of generations below g+1; a
// crash at any step leaves files that load with nothing lost.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "kelmo/sync_server/workspace_store.h"

namespace kelmo::sync_server {

// The steps of a compaction, in order, for tests that stop one half-way.
enum class CompactionStep : std::uint8_t {
  new_log_started,    // the next log exists (synced); appends go there
  snapshot_written,   // the snapshot is in its temporary file (synced)
  snapshot_renamed,   // the snapshot has its name (directory synced)
  old_files_removed,  // older logs and snapshots are gone
};

struct FileStoreOptions {
  // A snapshot is written once this many records or bytes were appended since the last one.
  std::size_t compact_after_records = 20000;
  std::size_t compact_after_bytes = std::size_t{64} << 20;
  // Tests only: called after each compaction step; returning false stops the compaction there,
  // leaving the files as a crash at that point would.
  std::function<bool(CompactionStep)> compaction_hook;
};

// Opens (creating it when missing) the data directory; fails when another store holds it.
StoreResult<std::shared_ptr<WorkspaceStore>> open_file_store(const std::filesystem::path& data_dir,
                                                             FileStoreOptions options = {});

}  // namespace kelmo::sync_server
