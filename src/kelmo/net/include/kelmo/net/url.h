#pragma once
// Absolute http, https, ws and wss URLs as the clients connect to them.

#include <cstdint>
#include <string>
#include <string_view>

#include "kelmo/net/error.h"
#include "zuvo/common/result.h"

namespace kelmo::net {

struct NetUrl {
  std::string scheme;  // "http", "https", "ws" or "wss", lower case
  std::string host;    // as written; an IPv6 address without its brackets
  uint16_t port = 0;   // explicit, or the scheme's default
  std::string target;  // path and query as written, "/" when the path is empty

  bool tls() const;  // https or wss
  bool ipv6_host() const;
  uint16_t default_port() const;
  // The Host header: the host (bracketed when IPv6), then ":port" unless it is the default.
  std::string host_header() const;
  // The host (bracketed when IPv6), ":" and the port, always; for messages.
  std::string host_and_port() const;
};

// User information is accepted but never sent; a fragment is dropped. Other schemes, a missing or
// empty host, a host written with percent escapes and port 0 are refused.
zuvo::Result<NetUrl, NetError> parse_net_url(std::string_view text);

}  // namespace kelmo::net
