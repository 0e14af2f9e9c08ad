#include "kelmo/bridge/sync_verify.h"

#include <nlohmann/json.hpp>

#include "kelmo/bridge/semver.h"
#include "kelmo/bridge/sync_exchange.h"
#include "kelmo/core/config.h"
#include "kelmo/core/sync.h"
#include "kelmo/model/unicode.h"

namespace kelmo::bridge {

namespace asio = boost::asio;

namespace {

// A health answer is small; a server sending more is not one.
constexpr std::size_t kMaxHealthBodyBytes = 1 << 20;

struct ServerHealth {
  std::string status;
  std::string version;
};

std::optional<ServerHealth> parse_health(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto status = parsed.find("status");
  auto version = parsed.find("version");
  if (status == parsed.end() || version == parsed.end() || !status->is_string() ||
      !version->is_string()) {
    return std::nullopt;
  }
  return ServerHealth{status->get<std::string>(), version->get<std::string>()};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SyncServerVerification& v) {
  j = nlohmann::ordered_json::object();
  j["ok"] = v.ok;
  j["reachable"] = v.reachable;
  j["compatible"] = v.compatible;
  j["authenticated"] = v.authenticated;
  j["normalized_url"] = v.normalized_url ? nlohmann::ordered_json(*v.normalized_url) : nullptr;
  j["server_version"] = v.server_version ? nlohmann::ordered_json(*v.server_version) : nullptr;
  j["expected_version"] = v.expected_version;
  j["message"] = v.message;
}

SyncServerVerification sync_server_verification(bool ok, bool reachable, bool compatible,
                                                bool authenticated,
                                                std::optional<std::string> normalized_url,
                                                std::optional<std::string> server_version,
                                                std::string message) {
  return SyncServerVerification{ok,
                                reachable,
                                compatible,
                                authenticated,
                                std::move(normalized_url),
                                std::move(server_version),
                                kSyncProtocolVersion,
                                std::move(message)};
}

asio::awaitable<SyncServerVerification> verify_sync_server(std::string server_url,
                                                           std::string password) {
  auto normalized = normalize_server_url(server_url);
  if (!normalized) {
    co_return sync_server_verification(false, false, false, false, std::nullopt, std::nullopt,
                                       "Use an http or https URL with no spaces.");
  }
  if (!*normalized) {
    co_return sync_server_verification(false, false, false, false, std::nullopt, std::nullopt,
                                       "Enter a sync server URL.");
  }
  const std::string url = **normalized;
  if (password.empty()) {
    co_return sync_server_verification(false, true, false, false, url, std::nullopt,
                                       "Enter the sync password.");
  }

  std::vector<net::Header> headers;
  headers.emplace_back("authorization", "Bearer " + password, true);
  net::ClientRequest request("GET", url + "/health", std::move(headers));
  net::HttpClientOptions options;
  options.max_body_bytes = kMaxHealthBodyBytes;
  auto response = co_await http_client().send(std::move(request), nullptr, options);
  if (!response) {
    co_return sync_server_verification(false, false, false, false, url, std::nullopt,
                                       "Could not reach sync server: " + response.error().message);
  }
  const bool authenticated = response->status != 401;
  if (response->body_error) {
    co_return sync_server_verification(
        false, true, false, authenticated, url, std::nullopt,
        "Could not read sync server health: " + response->body_error->message);
  }
  // Ill-formed bytes become U+FFFD, so that a health object around them still reads.
  const std::string body = from_chars(to_chars(response->body));
  if (response->status < 200 || response->status > 299) {
    std::string message = response->status == 401 ? std::string("Sync password was rejected.")
                                                  : "Sync server health returned HTTP " +
                                                        net::status_line(response->status) + ".";
    co_return sync_server_verification(false, true, false, authenticated, url, std::nullopt,
                                       std::move(message));
  }
  auto health = parse_health(body);
  if (!health) {
    co_return sync_server_verification(
        false, true, false, true, url, std::nullopt,
        "Server responded, but did not report a compatible Kelmo version.");
  }
  if (health->status != "ok") {
    co_return sync_server_verification(false, true, false, true, url, health->version,
                                       "Sync server reported status `" + health->status + "`.");
  }
  if (!sync_server_versions_are_compatible(kSyncProtocolVersion, health->version)) {
    co_return sync_server_verification(
        false, true, false, true, url, health->version,
        std::string("Expected a Kelmo ") + kSyncProtocolVersion +
            "-compatible major version, but server reported a different version.");
  }
  co_return sync_server_verification(true, true, true, true, url, health->version,
                                     "Sync server verified.");
}

}  // namespace kelmo::bridge
