/*
 * Parses http, https, ws and wss URLs into a NetUrl and derives ports and host strings from it.
 * Boost.URL splits the text, and parse_net_url then narrows what it accepts: scheme, kind of host,
 * port range and path. The scheme is stored in lower case, so tls() can compare exactly, and an
 * IPv6 host is stored without brackets, which host_header and host_and_port put back.
 */
#include "kelmo/net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace kelmo::net {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

NetError invalid(std::string_view why) { return {"invalid url: " + std::string(why)}; }

}  // namespace

bool NetUrl::tls() const { return scheme == "https" || scheme == "wss"; }

// Neither an IPv4 address nor a host name can hold a colon, so one marks an IPv6 address.
bool NetUrl::ipv6_host() const { return host.find(':') != std::string::npos; }

uint16_t NetUrl::default_port() const { return tls() ? 443 : 80; }

std::string NetUrl::host_header() const {
  std::string out = ipv6_host() ? "[" + host + "]" : host;
  // For https and host "::1", port 8443 gives "[::1]:8443" and port 443 gives just "[::1]".
  if (port != default_port()) out += ":" + std::to_string(port);
  return out;
}

std::string NetUrl::host_and_port() const {
  return (ipv6_host() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

zuvo::Result<NetUrl, NetError> parse_net_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return invalid(parsed.error().message());
  const boost::urls::url_view& url = *parsed;

  NetUrl out;
  out.scheme = lower(url.scheme());
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "ws" && out.scheme != "wss") {
    return invalid("unsupported scheme \"" + std::string(url.scheme()) + "\"");
  }
  if (!url.has_authority()) return invalid("no host");
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::name:
      out.host = std::string(url.encoded_host_address());
      break;
    default:
      return invalid("unsupported host");
  }
  if (out.host.empty()) return invalid("no host");
  // The host is taken in its encoded form, so a '%' here means an escape that nothing later would
  // decode.
  if (out.host.find('%') != std::string::npos) return invalid("escaped characters in the host");

  out.port = out.default_port();
  if (url.has_port() && !url.port().empty()) {
    uint32_t port = 0;
    for (char c : url.port()) {
      if (c < '0' || c > '9') return invalid("bad port");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so the sum cannot overflow however long the text: at most 65535
      // * 10 + 9 = 655359 is reached. "65536" becomes 6553 * 10 + 6 and is refused.
      if (port > 65535) return invalid("port out of range");
    }
    if (port == 0) return invalid("port 0");
    out.port = static_cast<uint16_t>(port);
  }

  out.target = std::string(url.encoded_path());
  // The parser lets "host:8x/" through as port 8 and path "x/".
  if (!out.target.empty() && out.target.front() != '/') return invalid("bad port or path");
  if (out.target.empty()) out.target = "/";
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  return out;
}

}  // namespace kelmo::net
