/*
 * Turns a SyncState into JSON text and back, and keeps that text in a file. Loading hands the
 * file's bytes to parse_sync_state; saving formats the state and replaces the file under a lock.
 * filter_sync_state then discards a loaded state that belongs to another server or workspace.
 */
#include "kelmo/core/sync_state.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "kelmo/core/persistence.h"
#include "strict_json.h"
#include "version_vector_json.h"

namespace kelmo {
namespace {

using ordered_json = nlohmann::ordered_json;

KelmoResult<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                        const char* key) {
  auto it = object.find(key);
  // An absent key and a null both give an empty optional, so the nulls written by
  // sync_state_file_text read back as unset fields.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return KelmoError::json(std::string("sync state: \"") + key + "\" must be a string or null");
  }
  return std::optional<std::string>(it->get<std::string>());
}

ordered_json version_vector_json(const zuvo::VersionVector& vv) {
  ordered_json j = ordered_json::object();
  // JSON keys are strings, so peer 7 with end 42 becomes "7": 42, the decimal form
  // version_vector_from_json parses.
  for (const auto& [peer, end] : vv) j[std::to_string(peer)] = end;
  return j;
}

}  // namespace

KelmoResult<SyncState> parse_sync_state(std::string_view text) {
  detail::StrictJson parsed;
  try {
    parsed = detail::parse_noting_duplicate_keys(text);
  } catch (const nlohmann::json::exception& e) {
    return KelmoError::json(std::string("sync state is not valid JSON: ") + e.what());
  }
  // Tested before any field is read, so a repeated server_url is an error and neither value
  // silently wins.
  if (parsed.duplicate_key) return KelmoError::json("sync state: duplicate key");
  const nlohmann::json& j = parsed.value;
  if (!j.is_object()) return KelmoError::json("sync state: expected a JSON object");
  SyncState state;
  ZUVO_ASSIGN_OR_RETURN(state.server_url, optional_string(j, "server_url"));
  ZUVO_ASSIGN_OR_RETURN(state.workspace_id, optional_string(j, "workspace_id"));
  if (auto it = j.find("server_version"); it != j.end() && !it->is_null()) {
    ZUVO_ASSIGN_OR_RETURN(state.server_version,
                          detail::version_vector_from_json(*it, "sync state: \"server_version\""));
  }
  return state;
}

std::string sync_state_file_text(const SyncState& state) {
  ordered_json j = ordered_json::object();
  j["server_url"] = state.server_url ? ordered_json(*state.server_url) : ordered_json(nullptr);
  j["workspace_id"] =
      state.workspace_id ? ordered_json(*state.workspace_id) : ordered_json(nullptr);
  j["server_version"] =
      state.server_version ? version_vector_json(*state.server_version) : ordered_json(nullptr);
  // Replace: invalid UTF-8 in a URL must not throw while writing.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

KelmoResult<SyncState> load_sync_state_file(const std::filesystem::path& path) {
  ZUVO_ASSIGN_OR_RETURN(auto bytes, read_optional_file(path));
  // A missing or zero-length file means nothing is set yet, which is not an error; text that does
  // not parse is.
  if (!bytes || bytes->empty()) return SyncState{};
  return parse_sync_state(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

KelmoResult<void> save_sync_state_file(const std::filesystem::path& path, const SyncState& state) {
  // The lock is held until the function returns, so it covers the write.
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(path));
  return atomic_write(path, sync_state_file_text(state));
}

SyncState filter_sync_state(SyncState state, const std::optional<std::string>& server_url,
                            std::string_view workspace_id) {
  // Two unset URLs compare equal, but an unset workspace id never matches. One mismatch drops
  // server_version too.
  if (state.server_url != server_url || !state.workspace_id ||
      *state.workspace_id != workspace_id) {
    return SyncState{};
  }
  return state;
}

}  // namespace kelmo
