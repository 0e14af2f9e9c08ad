#pragma once
// Where one workspace lives on disk (KelmoConfig) and the user's persisted settings
// (KelmoSettings, stored in "settings.json" of the data directory).
//
// settings.json: one JSON object, keys in this order and each only when present:
//   {
//     "server_url": "https://sync.example",
//     "sync_token": "secret",
//     "last_viewed_page_id": "index"
//   }
// Two-space indent, no newline after "}", "{}" when nothing is set. On reading, unknown keys
// are ignored, null counts as absent and a repeated key is an error.

#include <filesystem>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kelmo/core/error.h"

namespace kelmo {

struct KelmoSettings {
  std::optional<std::string> server_url;
  // The sync password. A secret: never logged, never part of an error text.
  std::optional<std::string> sync_token;
  std::optional<std::string> last_viewed_page_id;

  // server_url through normalize_server_url; sync_token kept only with a server URL and when
  // non-empty (never trimmed); last_viewed_page_id trimmed, absent when blank.
  KelmoResult<KelmoSettings> normalized() const&;
  KelmoResult<KelmoSettings> normalized() &&;

  // Defaults when the file is missing or unreachable; takes no lock.
  static KelmoResult<KelmoSettings> load(const std::filesystem::path& path);
  // Reads and parses the file (caller holds the settings lock). Missing or empty: defaults.
  static KelmoResult<KelmoSettings> load_unlocked(const std::filesystem::path& path);
  // Writes the pretty form atomically (caller holds the settings lock).
  KelmoResult<void> save_unlocked(const std::filesystem::path& path) const;

  // The exact bytes of settings.json for these settings.
  KelmoResult<std::string> to_file_text() const;
  // Parses settings.json bytes (not yet normalised). Errors are Json and never quote the input.
  static KelmoResult<KelmoSettings> parse_file_text(std::string_view text);

  friend bool operator==(const KelmoSettings&, const KelmoSettings&) = default;
};

// Prints the settings with the sync token redacted.
std::ostream& operator<<(std::ostream& os, const KelmoSettings& settings);

// Trims Unicode whitespace, rejects inner whitespace/control characters and anything that does
// not start with lowercase "http://" or "https://" followed by a non-slash, and drops trailing
// slashes. Absent or blank gives absent. Error: InvalidServerUrl.
KelmoResult<std::optional<std::string>> normalize_server_url(
    const std::optional<std::string>& value);

// JSON form for command answers and payloads: keys "server_url", "sync_token",
// "last_viewed_page_id", each omitted when absent. Reading accepts missing keys and null and
// ignores unknown keys; a value of another type is an error.
void to_json(nlohmann::json& j, const KelmoSettings& settings);
// Throws nlohmann::json::type_error on a wrong value type (the JSON library's convention for
// payload decoding); prefer settings_from_json outside a decoder.
void from_json(const nlohmann::json& j, KelmoSettings& settings);
KelmoResult<KelmoSettings> settings_from_json(const nlohmann::json& j);

class KelmoConfig {
 public:
  // From KELMO_WORKSPACE_ID ("default" when unset or not UTF-8) and KELMO_HOME (else
  // $XDG_DATA_HOME/kelmo when absolute, else ~/.local/share/kelmo); loads settings.json.
  static KelmoResult<KelmoConfig> from_env();
  // The same with an explicit data directory (also what tests and tools use).
  static KelmoResult<KelmoConfig> for_data_dir(const std::filesystem::path& data_dir,
                                               std::string workspace_id);

  std::string workspace_id;
  // Random v4 UUID, lowercase hyphenated, new at every process start.
  std::string client_instance_id;
  std::filesystem::path workspace_path;   // <data dir>/workspace.zuvo
  std::filesystem::path settings_path;    // <data dir>/settings.json
  std::filesystem::path sync_state_path;  // <data dir>/sync-state.json

  // This process's copy, as last loaded or saved by it.
  KelmoSettings settings() const { return settings_; }

  // Locked read-merge-write of settings.json. Server URL and token come from `next`; the last
  // viewed page id from `next` unless another process changed it on disk since we last saw it.
  // InvalidServerUrl is returned before touching the disk; on any failure neither the file nor
  // the in-memory copy changes.
  KelmoResult<KelmoSettings> update_settings(const KelmoSettings& next);
  // Locked read-merge-write that replaces only last_viewed_page_id (trimmed; blank = absent)
  // and adopts the server URL and token found on disk.
  KelmoResult<KelmoSettings> update_last_viewed_page_id(const std::optional<std::string>& page_id);
  void apply_settings(const KelmoSettings& settings) { settings_ = settings; }

 private:
  KelmoSettings settings_;
};

// The per-user data directory: $XDG_DATA_HOME/kelmo if XDG_DATA_HOME is absolute, else
// <home>/.local/share/kelmo. ConfigDirectory when no home directory can be found.
KelmoResult<std::filesystem::path> default_data_dir();

}  // namespace kelmo
