/*
 * Loads, checks and stores the user's settings and works out where the workspace files live. A
 * configuration starts from the environment or from a given data directory, reads the settings
 * there and derives the other paths from the same directory. File text passes through strict
 * parsing, field reading and then normalization, so loaded settings hold a trimmed URL, and a
 * token only beside a URL. Updates take an exclusive lock, read the file again, merge, write, and
 * change the settings in memory last. Parse errors name known keys, types and positions but no
 * values.
 */
#include "kelmo/core/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "kelmo/core/persistence.h"
#include "kelmo/core/random.h"
#include "kelmo/model/unicode.h"
#include "strict_json.h"

namespace kelmo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServerUrl = "server_url";
constexpr std::string_view kSyncToken = "sync_token";
constexpr std::string_view kLastViewedPageId = "last_viewed_page_id";

std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = trim_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// 1-based line and column of a byte offset, for parse errors that must not quote the input
// (the file holds the sync password).
std::string position_text(std::string_view text, std::size_t byte) {
  if (byte > text.size()) byte = text.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i + 1 < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool is_known_key(std::string_view key) {
  return key == kServerUrl || key == kSyncToken || key == kLastViewedPageId;
}

// Reads one optional string field of a settings object; `where` names the object in messages.
KelmoResult<std::optional<std::string>> string_field(const nlohmann::json& object,
                                                     std::string_view key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return KelmoError::json(std::string(where) + ": \"" + std::string(key) +
                            "\" must be a string or null, found " + it->type_name());
  }
  return std::optional<std::string>(it->get<std::string>());
}

KelmoResult<KelmoSettings> settings_from_object(const nlohmann::json& j, std::string_view where) {
  KelmoSettings out;
  if (j.is_array()) {
    // A payload decoder also takes the fields as an array in declaration order.
    if (j.size() != 3) {
      return KelmoError::json(std::string(where) + ": expected an array of 3 values, found " +
                              std::to_string(j.size()));
    }
    // The order here is the array's meaning: [null, null, "p1"] sets only the last viewed page id.
    // Reordering the entries would put values into the wrong fields without an error.
    std::optional<std::string>* fields[] = {&out.server_url, &out.sync_token,
                                            &out.last_viewed_page_id};
    for (std::size_t i = 0; i < 3; ++i) {
      if (j[i].is_null()) continue;
      if (!j[i].is_string()) {
        return KelmoError::json(std::string(where) + ": array value " + std::to_string(i) +
                                " must be a string or null, found " + j[i].type_name());
      }
      *fields[i] = j[i].get<std::string>();
    }
    return out;
  }
  if (!j.is_object()) {
    return KelmoError::json(std::string(where) + ": expected a JSON object, found " +
                            j.type_name());
  }
  ZUVO_ASSIGN_OR_RETURN(out.server_url, string_field(j, kServerUrl, where));
  ZUVO_ASSIGN_OR_RETURN(out.sync_token, string_field(j, kSyncToken, where));
  ZUVO_ASSIGN_OR_RETURN(out.last_viewed_page_id, string_field(j, kLastViewedPageId, where));
  return out;
}

// HOME wins when it is set and not empty; otherwise the user database is asked. Its strings live
// in `buffer`, so the directory is copied into a path before returning.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  // ERANGE means the buffer was too small, so it doubles and the call is repeated. From 16384
  // bytes that allows six doublings, up to 1 MiB; after that the lookup counts as having found
  // nothing.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

KelmoResult<std::optional<std::string>> normalize_server_url(
    const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>();
  std::string_view url = trim_whitespace(*value);
  if (url.empty()) return std::optional<std::string>();
  if (has_space_or_control(url)) return KelmoError::invalid_server_url();
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return KelmoError::invalid_server_url();
  }
  // This check also protects the trimming loop below: since the text after the scheme starts with
  // something other than a slash, removing trailing slashes stops at the host at the latest and
  // cannot eat into the scheme.
  if (rest.empty() || rest.front() == '/') return KelmoError::invalid_server_url();
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::optional<std::string>(std::string(url));
}

KelmoResult<KelmoSettings> KelmoSettings::normalized() const& {
  return KelmoSettings(*this).normalized();
}

KelmoResult<KelmoSettings> KelmoSettings::normalized() && {
  KelmoSettings out;
  ZUVO_ASSIGN_OR_RETURN(out.server_url, normalize_server_url(server_url));
  // A token is kept only together with a server URL, so clearing the URL drops the token too. The
  // token itself is not trimmed, as spaces may belong to a password.
  if (out.server_url && sync_token && !sync_token->empty()) out.sync_token = std::move(sync_token);
  out.last_viewed_page_id = trimmed_or_absent(last_viewed_page_id);
  return out;
}

KelmoResult<std::string> KelmoSettings::to_file_text() const {
  // The ordered variant keeps the keys in the order of `fields`, so the same settings give the
  // same text. Absent values are left out rather than written as null; reading treats both alike.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {kServerUrl, &server_url},
      {kSyncToken, &sync_token},
      {kLastViewedPageId, &last_viewed_page_id}};
  for (const auto& [key, value] : fields) {
    if (!*value) continue;
    // Checked here so that the JSON writer never reports (and quotes) a bad byte of a secret.
    if (!is_valid_utf8(**value)) {
      return KelmoError::json("settings value \"" + std::string(key) + "\" is not valid UTF-8");
    }
    j[std::string(key)] = **value;
  }
  return j.dump(2);
}

KelmoResult<KelmoSettings> KelmoSettings::parse_file_text(std::string_view text) {
  detail::StrictJson parsed;
  try {
    parsed = detail::parse_noting_duplicate_keys(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The exception's own text may quote the input, so only the position is passed on. This
    // handler must stand before the one for the base class, which would otherwise catch parse
    // errors too.
    return KelmoError::json("settings file is not valid JSON: syntax error at " +
                            position_text(text, e.byte));
  } catch (const nlohmann::json::exception& e) {
    return KelmoError::json("settings file is not valid JSON");
  }
  const nlohmann::json& j = parsed.value;
  const std::optional<std::string>& duplicate = parsed.duplicate_key;
  if (duplicate) {
    // Only our own key names are echoed; anything else in the file may be private.
    return KelmoError::json(is_known_key(*duplicate)
                                ? "settings file: duplicate key \"" + *duplicate + "\""
                                : std::string("settings file: duplicate key"));
  }
  if (!j.is_object()) {
    return KelmoError::json(std::string("settings file: expected a JSON object, found ") +
                            j.type_name());
  }
  return settings_from_object(j, "settings file");
}

// With no file there yet, the result is default settings rather than an error, which is what a
// first start needs.
KelmoResult<KelmoSettings> KelmoSettings::load(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return KelmoSettings{};
  return load_unlocked(path);
}

KelmoResult<KelmoSettings> KelmoSettings::load_unlocked(const fs::path& path) {
  ZUVO_ASSIGN_OR_RETURN(auto bytes, read_optional_file(path));
  // Empty text is not valid JSON, so an empty file is taken as default settings before the parser
  // sees it.
  if (!bytes || bytes->empty()) return KelmoSettings{};
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  ZUVO_ASSIGN_OR_RETURN(auto parsed, parse_file_text(text));
  return std::move(parsed).normalized();
}

KelmoResult<void> KelmoSettings::save_unlocked(const fs::path& path) const {
  ZUVO_ASSIGN_OR_RETURN(auto text, to_file_text());
  return atomic_write(path, text);
}

std::ostream& operator<<(std::ostream& os, const KelmoSettings& settings) {
  auto show = [&](const std::optional<std::string>& v) -> std::ostream& {
    return v ? (os << '"' << *v << '"') : (os << "none");
  };
  os << "KelmoSettings { server_url: ";
  show(settings.server_url) << ", sync_token: " << (settings.sync_token ? "<redacted>" : "none")
                            << ", last_viewed_page_id: ";
  return show(settings.last_viewed_page_id) << " }";
}

// Unlike the stream output above, this writes the token itself, because the JSON has to read back
// as the same settings.
void to_json(nlohmann::json& j, const KelmoSettings& settings) {
  j = nlohmann::json::object();
  if (settings.server_url) j[std::string(kServerUrl)] = *settings.server_url;
  if (settings.sync_token) j[std::string(kSyncToken)] = *settings.sync_token;
  if (settings.last_viewed_page_id) {
    j[std::string(kLastViewedPageId)] = *settings.last_viewed_page_id;
  }
}

KelmoResult<KelmoSettings> settings_from_json(const nlohmann::json& j) {
  return settings_from_object(j, "settings");
}

void from_json(const nlohmann::json& j, KelmoSettings& settings) {
  auto parsed = settings_from_json(j);
  // The JSON library's conversion hook returns nothing, so an exception is its only way to report
  // failure. Code that wants a result value calls settings_from_json instead.
  if (!parsed) throw nlohmann::json::type_error::create(302, parsed.error().message(), &j);
  settings = std::move(parsed).value();
}

KelmoResult<fs::path> default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr) {
    fs::path base(xdg);
    // A relative or empty value is ignored and the home directory is used instead.
    if (base.is_absolute()) return base / "kelmo";
  }
  auto home = home_dir();
  if (!home) return KelmoError::config_directory();
  return *home / ".local" / "share" / "kelmo";
}

KelmoResult<KelmoConfig> KelmoConfig::from_env() {
  std::string workspace_id = "default";
  if (const char* id = std::getenv("KELMO_WORKSPACE_ID");
      id != nullptr && is_valid_utf8(id)) {
    workspace_id = id;
  }
  fs::path data_dir;
  // When this variable is set, the default directory is not looked up at all, so a missing home
  // directory is no error then.
  if (const char* home = std::getenv("KELMO_HOME"); home != nullptr) {
    data_dir = home;
  } else {
    ZUVO_ASSIGN_OR_RETURN(data_dir, default_data_dir());
  }
  return for_data_dir(data_dir, std::move(workspace_id));
}

KelmoResult<KelmoConfig> KelmoConfig::for_data_dir(const fs::path& data_dir,
                                                   std::string workspace_id) {
  KelmoConfig config;
  config.workspace_id = std::move(workspace_id);
  config.settings_path = data_dir / "settings.json";
  ZUVO_ASSIGN_OR_RETURN(config.settings_, KelmoSettings::load(config.settings_path));
  // A fresh id for each configuration built; it is not stored in the settings file.
  config.client_instance_id = new_uuid_v4();
  config.workspace_path = data_dir / "workspace.zuvo";
  config.sync_state_path = data_dir / "sync-state.json";
  return config;
}

KelmoResult<KelmoSettings> KelmoConfig::update_settings(const KelmoSettings& next) {
  // Normalizing comes before the lock and the read, so an invalid URL fails with the file
  // untouched.
  ZUVO_ASSIGN_OR_RETURN(KelmoSettings normalized, next.normalized());
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(settings_path));
  ZUVO_ASSIGN_OR_RETURN(KelmoSettings disk, KelmoSettings::load_unlocked(settings_path));
  KelmoSettings merged;
  merged.server_url = std::move(normalized.server_url);
  merged.sync_token = std::move(normalized.sync_token);
  // Keep a page id another process stored since we last read or wrote the file.
  merged.last_viewed_page_id = disk.last_viewed_page_id == settings_.last_viewed_page_id
                                   ? std::move(normalized.last_viewed_page_id)
                                   : std::move(disk.last_viewed_page_id);
  ZUVO_TRY(merged.save_unlocked(settings_path));
  // Memory follows only after the write succeeded, so a failed save leaves the old settings in
  // force.
  apply_settings(merged);
  return merged;
}

KelmoResult<KelmoSettings> KelmoConfig::update_last_viewed_page_id(
    const std::optional<std::string>& page_id) {
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(settings_path));
  // Starting from the file instead of from memory keeps a URL or token another process saved;
  // apply_settings then brings those into this process as well.
  ZUVO_ASSIGN_OR_RETURN(KelmoSettings merged, KelmoSettings::load_unlocked(settings_path));
  merged.last_viewed_page_id = trimmed_or_absent(page_id);
  ZUVO_TRY(merged.save_unlocked(settings_path));
  apply_settings(merged);
  return merged;
}

}  // namespace kelmo
