/*
 * Converts IP and socket addresses between text and bytes, and tells whether an address is
 * loopback. SocketAddress::parse splits host from port and leaves the host to IpAddress::parse,
 * whose v6 flag then decides how the bytes are read, compared and printed. Bad input gives
 * nullopt, and no name is ever resolved.
 */
#include "kelmo/bridge/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace kelmo::bridge {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, and an embedded NUL must not cut the text short.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string owned(text);
  IpAddress out;
  // The strict dotted-quad form only: inet_pton refuses short forms and leading zeros.
  if (inet_pton(AF_INET, owned.c_str(), out.bytes.data()) == 1) return out;
  // An IPv6 zone suffix, as in "fe80::1%eth0", is refused.
  if (owned.find('%') == std::string::npos &&
      inet_pton(AF_INET6, owned.c_str(), out.bytes.data()) == 1) {
    out.v6 = true;
    return out;
  }
  return std::nullopt;
}

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // A port is mandatory. In "[::1]:80" the bracket closes at index 4, giving host "::1" and the
    // port text from index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // The last colon splits, so "::1:80" yields host "::1", which the bracket rule below then
    // refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Five digits reach at most 99999, so the sum cannot overflow and one range check after the loop
  // is enough. Port 0 is accepted.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  auto ip = IpAddress::parse(host);
  if (!ip) return std::nullopt;
  // Brackets are required around IPv6 and refused around IPv4.
  bool bracketed = text.front() == '[';
  if (ip->v6 != bracketed) return std::nullopt;
  return SocketAddress{*ip, static_cast<uint16_t>(port)};
}

std::string SocketAddress::to_string() const {
  // The brackets make the result readable by parse again.
  if (ip.v6) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

}  // namespace kelmo::bridge
