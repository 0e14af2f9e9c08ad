#pragma once
// The sync server's request rules that need no network code: which route a target names, the
// password check on the bearer header and on the event stream's subprotocols.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/net/http_types.h"

namespace kelmo::sync_server {

// Decodes %XX escapes; nothing for a malformed escape. "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);

struct Route {
  enum Kind : std::uint8_t { kHealth, kSync, kEvents, kUnknown };
  Kind kind = kUnknown;
  // For kSync and kEvents: the id segment, percent-decoded; nothing when its escapes are
  // malformed (the route answers 400).
  std::optional<std::string> workspace_id;
  // For kEvents: the client_instance_id query parameter, decoded (empty when absent).
  std::string client_instance_id;
};

Route parse_route(std::string_view target);

// The methods a route answers, for 405 and its "allow" header.
std::string_view allowed_methods(Route::Kind kind);
bool method_allowed(Route::Kind kind, std::string_view method);

// Checks presented passwords against the configured one in constant time: both sides are
// hashed first, so neither the content nor the length of the password shows in the timing.
class PasswordCheck {
 public:
  explicit PasswordCheck(const std::string& password);

  bool matches(std::string_view presented) const;
  // "authorization: Bearer <password>" (the scheme in any letter case).
  bool authorizes(const net::HttpRequest& request) const;
  // The subprotocol lists of an upgrade request hold "kelmo-auth." followed by the password in
  // URL-safe base64 without padding.
  bool authorizes_subprotocols(const std::vector<std::string>& offered) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digest(std::string_view text);
  Digest password_;
  Digest encoded_password_;
};

// Every subprotocol a request offers, from all its "sec-websocket-protocol" headers.
std::vector<std::string> offered_subprotocols(const net::HttpRequest& request);

}  // namespace kelmo::sync_server
