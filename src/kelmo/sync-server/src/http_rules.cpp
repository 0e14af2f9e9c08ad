/*
 * Turns a raw request target into a route and decides whether a request carries the right
 * password. parse_route cuts the target into path and query and decodes the pieces it keeps, and
 * the method functions answer for the kind it found. PasswordCheck keeps two digests made at
 * construction, one of the password and one of its base64url text, so a bearer header and a
 * subprotocol are each compared in the form they arrive in. The list from offered_subprotocols has
 * the form that authorizes_subprotocols takes. Apart from those digests, no state is kept between
 * calls.
 */
#include "http_rules.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "kelmo/core/base64url.h"
#include "kelmo/core/sync.h"

namespace kelmo::sync_server {

namespace {

constexpr std::string_view kWorkspacesPrefix = "/api/v2/workspaces/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The value of `name` in a query string, decoded; empty when absent or malformed.
std::string query_parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // The first pair with this name decides, even if its value is malformed. Names are compared as
    // sent, without decoding, and a name without "=" is passed over.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      return percent_decode(pair.substr(eq + 1)).value_or("");
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters: "%4" fails here, while "%41" gives "A". Decoding is
    // done once, so "%2541" becomes "%41".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

Route parse_route(std::string_view target) {
  Route route;
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  if (path == "/health") {
    route.kind = Route::kHealth;
    return route;
  }
  if (path.substr(0, kWorkspacesPrefix.size()) != kWorkspacesPrefix) return route;
  std::string_view rest = path.substr(kWorkspacesPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return route;
  // The path is split before it is decoded, so an escaped slash stays inside the id:
  // "/api/v2/workspaces/a%2Fb/sync" names workspace "a/b". `action` keeps its slash and must match
  // in full, so "/sync/x" is unknown.
  std::string_view segment = rest.substr(0, slash);
  std::string_view action = rest.substr(slash);
  if (action == "/sync") {
    route.kind = Route::kSync;
  } else if (action == "/events") {
    route.kind = Route::kEvents;
    route.client_instance_id = query_parameter(query, "client_instance_id");
  } else {
    return route;
  }
  route.workspace_id = percent_decode(segment);
  return route;
}

// Must stay in step with method_allowed: a kind added to one needs its case in the other.
std::string_view allowed_methods(Route::Kind kind) {
  switch (kind) {
    case Route::kHealth:
      return "GET, HEAD";
    case Route::kSync:
      return "POST";
    case Route::kEvents:
      return "GET";
    case Route::kUnknown:
      break;
  }
  return "";
}

bool method_allowed(Route::Kind kind, std::string_view method) {
  switch (kind) {
    case Route::kHealth:
      return method == "GET" || method == "HEAD";
    case Route::kSync:
      return method == "POST";
    case Route::kEvents:
      return method == "GET";
    case Route::kUnknown:
      break;
  }
  return false;
}

PasswordCheck::PasswordCheck(const std::string& password)
    : password_(digest(password)),
      encoded_password_(digest(base64url_nopad(
          {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}))) {}

// SHA-256 fills the 32 bytes of Digest exactly, so the comparisons below always run over equal
// lengths.
PasswordCheck::Digest PasswordCheck::digest(std::string_view text) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size())
    std::abort();  // hashing a buffer in memory fails only with a broken library
  return out;
}

bool PasswordCheck::matches(std::string_view presented) const {
  const Digest given = digest(presented);
  return CRYPTO_memcmp(given.data(), password_.data(), given.size()) == 0;
}

bool PasswordCheck::authorizes(const net::HttpRequest& request) const {
  auto header = request.header("authorization");
  if (!header) return false;
  std::string_view value = *header;
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size() || !iequals(value.substr(0, kScheme.size()), kScheme))
    return false;
  // Everything after the single space counts as the password, so a second space would become part
  // of it and fail the match.
  return matches(value.substr(kScheme.size()));
}

bool PasswordCheck::authorizes_subprotocols(const std::vector<std::string>& offered) const {
  const std::string_view prefix = kSyncAuthProtocolPrefix;
  bool ok = false;
  for (const auto& protocol : offered) {
    if (protocol.compare(0, prefix.size(), prefix) != 0) continue;
    const Digest given = digest(std::string_view(protocol).substr(prefix.size()));
    // The loop does not stop at a match, so every offer with the prefix is hashed and compared.
    // The offered text is never decoded; it is checked against the digest of the encoded password.
    ok |= CRYPTO_memcmp(given.data(), encoded_password_.data(), given.size()) == 0;
  }
  return ok;
}

std::vector<std::string> offered_subprotocols(const net::HttpRequest& request) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    // The name is compared in lower case only, so the request must hold its header names that way.
    if (name != "sec-websocket-protocol") continue;
    std::string_view list = value;
    while (true) {
      auto comma = list.find(',');
      std::string_view item = trim_ows(list.substr(0, comma));
      // Empty items are dropped: "a, ,b" gives "a" and "b".
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace kelmo::sync_server
