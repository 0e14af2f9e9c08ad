#pragma once
// The sync server's settings, read from the environment once at start-up. Every failure names
// the variable (and the path or address) that is wrong, in one line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "zuvo/common/result.h"

namespace kelmo::sync_server {

inline constexpr const char* kDefaultBind = "127.0.0.1:3998";
// Room for the first push of a large workspace (2,000 pages of 50 blocks is about 40 MiB of
// update stream) with a wide margin.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{256} << 20;
// Enough for a few devices behind one address (each keeps an event stream and a request
// connection), not enough for one client to take every descriptor.
inline constexpr std::size_t kDefaultMaxConnectionsPerIp = 64;

struct ServerConfig {
  std::string bind_ip;  // an IPv4 or IPv6 literal, without brackets
  std::uint16_t port = 0;
  bool loopback = false;  // bind_ip is a loopback address
  std::filesystem::path data_dir;
  std::optional<std::string> database_url;  // set: the PostgreSQL backend instead of files
  std::string password;                     // never logged
  std::optional<std::string> tls_cert;      // both or neither
  std::optional<std::string> tls_key;
  bool allow_plain_http = false;
  std::size_t max_body = kDefaultMaxBody;
  std::size_t max_connections_per_ip = kDefaultMaxConnectionsPerIp;
};

struct ConfigError {
  std::string message;
};

// Looks a variable up; null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

zuvo::Result<ServerConfig, ConfigError> config_from_env(const EnvLookup& env);

// "IP:port" with an IPv6 address in brackets; nothing for anything else.
struct BindAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool loopback = false;
};
std::optional<BindAddress> parse_bind_address(const std::string& text);

// The ip and port as a URL's authority names them ("127.0.0.1:80", "[::1]:80").
std::string url_authority(const std::string& ip, std::uint16_t port);

// What --help prints.
std::string usage_text();

}  // namespace kelmo::sync_server
