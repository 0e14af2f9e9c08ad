/*
 * Reads the server's settings from environment variables and yields either a complete
 * configuration or the first problem found, worded for the operator. Variables are fetched through
 * the lookup passed in, and an empty one counts as not set. config_from_env() goes from address to
 * password, storage and TLS; the rule on plain HTTP comes after these because it combines their
 * results, and the numeric limits come last.
 */
#include "server_config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelmo::sync_server {

namespace {

using Error = ConfigError;

bool is_set(const char* value) { return value != nullptr && value[0] != '\0'; }

// Accepts digits only, over the whole text: "64k" stops at the 'k' and is refused, as are "-1",
// "+5", " 5" and the empty text. A number too large for 64 bits is refused too, not wrapped.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A header carries the password after "Bearer "; HTTP drops blanks around a header value and
// forbids control characters in it, so such a password could never be presented.
std::optional<std::string> password_problem(const std::string& password) {
  // The returned phrases complete a sentence begun by the caller, as in "KELMO_SYNC_PASSWORD is
  // empty".
  if (password.empty()) return "is empty";
  // The bytes must be read as unsigned: where char is signed, those of a UTF-8 letter would be
  // negative, fall below 0x20 and be refused as control characters.
  for (unsigned char c : password) {
    if (c < 0x20 || c == 0x7F) return "contains a control character";
  }
  if (password.front() == ' ' || password.back() == ' ')
    return "begins or ends with a space, which HTTP headers drop";
  return std::nullopt;
}

zuvo::Result<std::string, Error> read_password_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error{"KELMO_SYNC_PASSWORD_FILE: cannot read " + path + ": " + std::strerror(errno)};
  }
  std::stringstream buffer;
  // An empty file leaves `text` empty, which password_problem() then reports.
  buffer << in.rdbuf();
  std::string text = buffer.str();
  // Editors and `echo` end the file with a line feed; it is not part of the password.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Taken off after the line feed, so "abc\r\n" becomes "abc". Only one line end goes: "abc\n\n"
  // keeps a line feed and is refused as holding a control character.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

zuvo::Result<std::filesystem::path, Error> default_data_dir(const EnvLookup& env) {
  // A relative XDG_DATA_HOME is ignored, as the XDG specification asks, and HOME is tried instead.
  if (const char* xdg = env("XDG_DATA_HOME"); is_set(xdg) && xdg[0] == '/')
    return std::filesystem::path(xdg) / "kelmo-sync";
  const char* home = env("HOME");
  if (!is_set(home)) {
    return Error{
        "KELMO_SYNC_DATA_DIR is not set and neither XDG_DATA_HOME nor HOME names a "
        "home folder"};
  }
  return std::filesystem::path(home) / ".local" / "share" / "kelmo-sync";
}

}  // namespace

// Takes numeric addresses only, since inet_pton() resolves no names: "localhost:3998" yields
// nothing. The ip is returned without brackets; url_authority() puts them back.
std::optional<BindAddress> parse_bind_address(const std::string& text) {
  std::string host;
  std::string port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be followed by a colon, so "[::1]" alone is refused. In "[::1]:3998" the
    // bracket closes at index 4, giving the host "::1" and the port "3998".
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // Splits at the last colon. An IPv6 address without brackets, as in "::1:3998", leaves the
    // host "::1", which the IPv4 parser below refuses.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal(port_text);
  // Checked before the cast to 16 bits, which would turn 65536 into 0. Port 0 itself is allowed
  // and lets the system choose.
  if (!port || *port > 65535) return std::nullopt;
  BindAddress out;
  out.ip = host;
  out.port = static_cast<std::uint16_t>(*port);
  if (v6) {
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
    static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
    out.loopback = std::memcmp(&address, &kLoopback, sizeof address) == 0 ||
                   (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
  } else {
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
    out.loopback = (ntohl(address.s_addr) >> 24) == 127;
  }
  return out;
}

// A colon in the address marks IPv6, so "::1" with port 3998 becomes "[::1]:3998", while an IPv4
// address stays bare.
std::string url_authority(const std::string& ip, std::uint16_t port) {
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

zuvo::Result<ServerConfig, ConfigError> config_from_env(const EnvLookup& env) {
  ServerConfig config;

  const char* bind = env("KELMO_SYNC_BIND");
  // The default goes through the same parser as a configured value, so the loopback flag is
  // derived for it too.
  const std::string bind_text = is_set(bind) ? bind : kDefaultBind;
  auto address = parse_bind_address(bind_text);
  if (!address) {
    return Error{"KELMO_SYNC_BIND must be IP:port (an IPv6 address in brackets), got \"" +
                 bind_text + "\""};
  }
  config.bind_ip = address->ip;
  config.port = address->port;
  config.loopback = address->loopback;

  const char* password = env("KELMO_SYNC_PASSWORD");
  const char* password_file = env("KELMO_SYNC_PASSWORD_FILE");
  if (is_set(password) && is_set(password_file))
    return Error{"set only one of KELMO_SYNC_PASSWORD and KELMO_SYNC_PASSWORD_FILE"};
  if (is_set(password)) {
    // Taken exactly as given; only a password read from a file has a line end removed.
    config.password = password;
    if (auto problem = password_problem(config.password))
      return Error{"KELMO_SYNC_PASSWORD " + *problem};
  } else if (is_set(password_file)) {
    auto read = read_password_file(password_file);
    if (!read) return read.error();
    config.password = std::move(*read);
    if (auto problem = password_problem(config.password))
      return Error{"the password in " + std::string(password_file) +
                   " (KELMO_SYNC_PASSWORD_FILE) " + *problem};
  } else {
    return Error{"a password is required: set KELMO_SYNC_PASSWORD or KELMO_SYNC_PASSWORD_FILE"};
  }

  if (const char* url = env("KELMO_SYNC_DATABASE_URL"); is_set(url)) config.database_url = url;
  if (const char* dir = env("KELMO_SYNC_DATA_DIR"); is_set(dir)) {
    // The default folder is looked up only when no database is configured, so a server using
    // PostgreSQL needs neither HOME nor XDG_DATA_HOME.
    config.data_dir = dir;
  } else if (!config.database_url) {
    auto dir_default = default_data_dir(env);
    if (!dir_default) return dir_default.error();
    config.data_dir = std::move(*dir_default);
  }

  const char* cert = env("KELMO_SYNC_TLS_CERT");
  const char* key = env("KELMO_SYNC_TLS_KEY");
  // From here on a certificate implies a key, and SyncServer::start() relies on that when it
  // dereferences both.
  if (is_set(cert) != is_set(key))
    return Error{"KELMO_SYNC_TLS_CERT and KELMO_SYNC_TLS_KEY must be set together"};
  if (is_set(cert)) {
    config.tls_cert = cert;
    config.tls_key = key;
  }

  // An empty value counts as 0, but any other word, such as "true", is an error, so a misspelt
  // setting does not pass unnoticed.
  if (const char* plain = env("KELMO_SYNC_ALLOW_PLAIN_HTTP"); plain != nullptr) {
    const std::string value = plain;
    if (value == "1") {
      config.allow_plain_http = true;
    } else if (!value.empty() && value != "0") {
      return Error{"KELMO_SYNC_ALLOW_PLAIN_HTTP must be 1 or 0, got \"" + value + "\""};
    }
  }
  if (!config.loopback && !config.tls_cert && !config.allow_plain_http) {
    return Error{"refusing plain HTTP on " + url_authority(config.bind_ip, config.port) +
                 ", which is not a loopback address: set KELMO_SYNC_TLS_CERT and "
                 "KELMO_SYNC_TLS_KEY, or KELMO_SYNC_ALLOW_PLAIN_HTTP=1 behind a TLS proxy"};
  }

  if (const char* max_body = env("KELMO_SYNC_MAX_BODY"); is_set(max_body)) {
    auto value = parse_decimal(max_body);
    // Zero is refused here, whereas the connection limit below accepts it as "no limit".
    if (!value || *value == 0) {
      return Error{"KELMO_SYNC_MAX_BODY must be a positive number of bytes, got \"" +
                   std::string(max_body) + "\""};
    }
    config.max_body = static_cast<std::size_t>(*value);
  }
  if (const char* cap = env("KELMO_SYNC_MAX_CONNECTIONS_PER_IP"); is_set(cap)) {
    auto value = parse_decimal(cap);
    if (!value) {
      return Error{"KELMO_SYNC_MAX_CONNECTIONS_PER_IP must be a number (0 for no limit), got \"" +
                   std::string(cap) + "\""};
    }
    config.max_connections_per_ip = static_cast<std::size_t>(*value);
  }
  return config;
}

// The text is printed as it stands, line breaks included. The defaults in brackets are written out
// by hand, so a change to kDefaultBind or to a default in ServerConfig must be repeated here.
std::string usage_text() {
  return R"(Usage: kelmo-sync-server [--help | --version]

Serves sync for Kelmo bridges: POST /api/v2/workspaces/{id}/sync, the event stream
/api/v2/workspaces/{id}/events and GET /health. Configured from the environment:

  KELMO_SYNC_BIND          IP:port to listen on; port 0 picks a free port  [127.0.0.1:3998]
  KELMO_SYNC_DATA_DIR      folder of the file backend  [$XDG_DATA_HOME/kelmo-sync,
                           else ~/.local/share/kelmo-sync]
  KELMO_SYNC_DATABASE_URL  PostgreSQL connection string; when set, workspaces are stored there
  KELMO_SYNC_PASSWORD      the password clients present (required, or the next one)
  KELMO_SYNC_PASSWORD_FILE file holding the password (one trailing line feed is dropped)
  KELMO_SYNC_TLS_CERT      PEM certificate chain; with KELMO_SYNC_TLS_KEY, serve https/wss
  KELMO_SYNC_TLS_KEY       PEM private key
  KELMO_SYNC_ALLOW_PLAIN_HTTP  1 allows plain HTTP on a non-loopback address  [0]
  KELMO_SYNC_MAX_BODY      largest request body in bytes  [268435456]
  KELMO_SYNC_MAX_CONNECTIONS_PER_IP  open connections allowed per client address, 0 for
                           no limit  [64]
  SPDLOG_LEVEL             log filter, e.g. debug or kelmo_sync_server=debug  [info]

The first line on standard output is {"type":"ready","url":"http://IP:PORT"} once it listens;
logs go to standard error. SIGINT or SIGTERM stop it after answering what is in flight.
)";
}

}  // namespace kelmo::sync_server
