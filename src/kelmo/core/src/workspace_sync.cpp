// The workspace's side of a sync exchange: preparing push and pull requests from the document and
// the checkpoint, and applying the server's answer.

#include <nlohmann/json.hpp>

#include "kelmo/core/base64url.h"
#include "kelmo/core/persistence.h"
#include "kelmo/core/sync.h"
#include "kelmo/core/sync_envelope.h"
#include "kelmo/core/workspace.h"
#include "zuvo/encoding.h"

namespace kelmo {

namespace {

// Builds the URL, token and encoded body of a push or pull, and merges the envelope that comes
// back. Nothing here does network I/O: the caller carries the request and hands the response bytes
// to apply_sync_response. Both prepare methods and the apply step take the exclusive file lock and
// then reread the workspace from disk, so they work on what other processes have saved. The
// checkpoint stored by the apply step becomes the base of the next push.
struct SyncTarget {
  std::string server_url;
  std::string token;
};

// The server URL (trailing slashes removed) and the password, in that order of checks.
KelmoResult<SyncTarget> sync_target(const KelmoSettings& settings) {
  if (!settings.server_url) return KelmoError::missing_server_url();
  std::string url(without_trailing_slashes(*settings.server_url));
  // An empty token counts as missing, so a request is not prepared with a blank password.
  if (!settings.sync_token || settings.sync_token->empty()) {
    return KelmoError::missing_sync_token();
  }
  return SyncTarget{std::move(url), *settings.sync_token};
}

// Expects server_url without a trailing slash, since the path appended here begins with one.
std::string sync_url(std::string_view server_url, std::string_view workspace_id) {
  return std::string(server_url) + "/api/v2/workspaces/" + std::string(workspace_id) + "/sync";
}

}  // namespace

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string sync_events_base_url(std::string_view server_url) {
  // substr clamps the length, so a URL shorter than the prefix simply compares unequal.
  auto starts_with = [&](std::string_view prefix) {
    return server_url.substr(0, prefix.size()) == prefix;
  };
  if (starts_with("https://")) return "wss://" + std::string(server_url.substr(8));
  if (starts_with("http://")) return "ws://" + std::string(server_url.substr(7));
  if (starts_with("wss://") || starts_with("ws://")) return std::string(server_url);
  return "ws://" + std::string(server_url);
}

void to_json(nlohmann::ordered_json& j, const SyncReport& report) {
  j = nlohmann::ordered_json::object();
  j["sent_bytes"] = report.sent_bytes;
  j["received_bytes"] = report.received_bytes;
}

void to_json(nlohmann::ordered_json& j, const SyncEventsSubscription& subscription) {
  j = nlohmann::ordered_json::object();
  j["url"] = subscription.url;
  j["client_instance_id"] = subscription.client_instance_id;
  j["protocols"] = subscription.protocols;
}

KelmoResult<SyncPushRequest> KelmoWorkspace::prepare_sync_push() {
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config_.workspace_path));
  ZUVO_TRY(refresh_from_disk_unlocked());
  ZUVO_ASSIGN_OR_RETURN(SyncTarget target, sync_target(settings()));

  // Pending edits must be committed before the version is read, so that the version and the export
  // both cover them.
  doc_.commit();
  const zuvo::VersionVector current = doc_.oplog_vv();
  // The checkpoint is the server's version after the last exchange with this server for this
  // workspace. It can only stand for a base when the document holds all of it: after the file was
  // replaced by an older copy, the server may lack changes that the checkpoint says it has seen
  // from us, so everything is sent again.
  zuvo::VersionVector base;
  // For example, a checkpoint of {A:5} against a document at {A:4} fails includes_vv, so base
  // stays empty and the full history is exported.
  if (sync_state_.server_url == target.server_url &&
      sync_state_.workspace_id == config_.workspace_id && sync_state_.server_version &&
      current.includes_vv(*sync_state_.server_version)) {
    base = *sync_state_.server_version;
  }
  SyncEnvelope envelope;
  envelope.version_vector = current;
  // With equal versions the payload stays empty, but the envelope still carries the document's
  // version.
  if (base != current) {
    ZUVO_ASSIGN_OR_RETURN(envelope.payload,
                          into_kelmo(zuvo::export_doc(doc_, zuvo::ExportMode::updates(base))));
  }
  ZUVO_ASSIGN_OR_RETURN(auto body, encode_sync_envelope(envelope));
  return SyncPushRequest{sync_url(target.server_url, config_.workspace_id),
                         config_.client_instance_id, std::move(target.token), std::move(body)};
}

KelmoResult<SyncPullRequest> KelmoWorkspace::prepare_sync_pull() {
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config_.workspace_path));
  ZUVO_TRY(refresh_from_disk_unlocked());
  ZUVO_ASSIGN_OR_RETURN(SyncTarget target, sync_target(settings()));
  doc_.commit();
  // The empty payload means a pull uploads no changes, only the version the document has reached.
  ZUVO_ASSIGN_OR_RETURN(auto body, encode_sync_envelope(SyncEnvelope{{}, doc_.oplog_vv()}));
  return SyncPullRequest{sync_url(target.server_url, config_.workspace_id), std::move(target.token),
                         std::move(body)};
}

KelmoResult<SyncReport> KelmoWorkspace::apply_sync_response(
    std::size_t sent_bytes, std::span<const std::uint8_t> response) {
  // Decoding comes first, so a malformed response returns before the lock is taken or any state
  // changes.
  ZUVO_ASSIGN_OR_RETURN(SyncEnvelope envelope, decode_sync_envelope(response));
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config_.workspace_path));
  ZUVO_TRY(refresh_from_disk_unlocked());
  if (!envelope.payload.empty()) {
    ZUVO_ASSIGN_OR_RETURN(bool changed, import_reconciled(envelope.payload));
    // The document is saved before the checkpoint moves. If importing or saving fails, the early
    // return leaves the checkpoint as it was, so it does not cover changes that never reached the
    // disk.
    if (changed) ZUVO_TRY(save_unlocked());
  }
  sync_state_.server_url = settings().server_url;
  sync_state_.workspace_id = config_.workspace_id;
  sync_state_.server_version = std::move(envelope.version_vector);
  ZUVO_TRY(save_sync_state());
  return SyncReport{sent_bytes, response.size()};
}

std::optional<SyncEventsSubscription> KelmoWorkspace::sync_events_subscription() const {
  // This local copy keeps server_url and token valid below, as both refer into it.
  const KelmoSettings current = settings();
  if (!current.server_url) return std::nullopt;
  const std::string_view server_url = without_trailing_slashes(*current.server_url);
  if (!current.sync_token) return std::nullopt;
  const std::string& token = *current.sync_token;
  SyncEventsSubscription out;
  out.url = sync_events_base_url(server_url) + "/api/v2/workspaces/" + config_.workspace_id +
            "/events?client_instance_id=" + config_.client_instance_id;
  out.client_instance_id = config_.client_instance_id;
  // The token travels as a WebSocket subprotocol name, which allows only a limited character set,
  // hence the unpadded base64url form.
  out.protocols = {
      kSyncEventsProtocol,
      std::string(kSyncAuthProtocolPrefix) +
          base64url_nopad({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()})};
  return out;
}

}  // namespace kelmo
