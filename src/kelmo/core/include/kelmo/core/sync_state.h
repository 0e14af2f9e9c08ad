#pragma once
// The sync checkpoint: the server's version vector after the last successful exchange, together
// with the server URL and workspace id it belongs to. Stored as "sync-state.json":
//
//   {
//     "server_url": "https://sync.example",
//     "workspace_id": "default",
//     "server_version": {
//       "5476305318416384001": 12
//     }
//   }
//
// All three keys always written (null when absent), two-space indent, no newline at the end.
// Version-vector keys are peer ids as decimal strings, values the counter ends. Reading: missing
// keys are null, unknown keys are ignored, a repeated key is an error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelmo/core/error.h"
#include "zuvo/common/version_vector.h"

namespace kelmo {

struct SyncState {
  std::optional<std::string> server_url;
  std::optional<std::string> workspace_id;
  std::optional<zuvo::VersionVector> server_version;

  bool empty() const { return !server_url && !workspace_id && !server_version; }
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

// Json errors for malformed text; never quotes the input.
KelmoResult<SyncState> parse_sync_state(std::string_view text);
std::string sync_state_file_text(const SyncState& state);

// Missing or zero-length file: the empty checkpoint.
KelmoResult<SyncState> load_sync_state_file(const std::filesystem::path& path);
// Takes the file's own lock, then replaces it atomically.
KelmoResult<void> save_sync_state_file(const std::filesystem::path& path, const SyncState& state);

// The checkpoint as kept at open: only when it belongs to this server URL (both absent count as
// equal) and to this workspace id; otherwise empty.
SyncState filter_sync_state(SyncState state, const std::optional<std::string>& server_url,
                            std::string_view workspace_id);

}  // namespace kelmo
