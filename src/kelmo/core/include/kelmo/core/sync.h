#pragma once
// What the bridge sends to and takes from its sync server, as plain values: the prepared
// push and pull requests, the report of an exchange and the event-stream subscription. The
// workspace prepares requests and applies answers (KelmoWorkspace::prepare_sync_push and
// friends); the network side lives in the bridge.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace kelmo {

// The protocol version the bridge speaks, reported by its health route and expected, by major
// number, from the sync server.
inline constexpr const char* kSyncProtocolVersion = "0.3.4";

inline constexpr const char* kSyncEventsProtocol = "kelmo-v2";
inline constexpr const char* kSyncAuthProtocolPrefix = "kelmo-auth.";

struct SyncPushRequest {
  std::string url;
  std::string client_instance_id;
  // The sync password: never logged.
  std::string token;
  std::vector<std::uint8_t> body;
};

struct SyncPullRequest {
  std::string url;
  std::string token;
  std::vector<std::uint8_t> body;
};

struct SyncReport {
  std::size_t sent_bytes = 0;
  std::size_t received_bytes = 0;
  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};
// {"sent_bytes": N, "received_bytes": M}
void to_json(nlohmann::ordered_json& j, const SyncReport& report);

struct SyncEventsSubscription {
  std::string url;
  std::string client_instance_id;
  // The subprotocols to offer, in order; the second carries the password.
  std::vector<std::string> protocols;
  friend bool operator==(const SyncEventsSubscription&, const SyncEventsSubscription&) = default;
};
// {"url": ..., "client_instance_id": ..., "protocols": [...]}
void to_json(nlohmann::ordered_json& j, const SyncEventsSubscription& subscription);

// The event-stream base of a server URL: https:// becomes wss://, http:// becomes ws://, ws(s)://
// stays, anything else gets ws:// in front.
std::string sync_events_base_url(std::string_view server_url);

// The server URL without its trailing slashes.
std::string_view without_trailing_slashes(std::string_view url);

}  // namespace kelmo
