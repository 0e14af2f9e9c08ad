#pragma once
// Checking a sync server before its settings are saved: the URL is normalised, the server's
// health route is asked with the password, and its status and version are judged. Every outcome
// is an answer for the user, never an error; nothing is locked or written.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace kelmo::bridge {

struct SyncServerVerification {
  bool ok = false;
  bool reachable = false;
  bool compatible = false;
  bool authenticated = false;
  std::optional<std::string> normalized_url;
  std::optional<std::string> server_version;
  std::string expected_version;
  std::string message;
  friend bool operator==(const SyncServerVerification&, const SyncServerVerification&) = default;
};
// Keys in the order of the fields, absent values as null.
void to_json(nlohmann::ordered_json& j, const SyncServerVerification& verification);

SyncServerVerification sync_server_verification(bool ok, bool reachable, bool compatible,
                                                bool authenticated,
                                                std::optional<std::string> normalized_url,
                                                std::optional<std::string> server_version,
                                                std::string message);

boost::asio::awaitable<SyncServerVerification> verify_sync_server(std::string server_url,
                                                                  std::string password);

}  // namespace kelmo::bridge
