#include "kelmo/bridge/request_headers.h"

#include <openssl/crypto.h>

#include <boost/url/parse.hpp>

#include <algorithm>

#include "kelmo/bridge/socket_address.h"

namespace kelmo::bridge {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: this form of std::equal reads as many characters from b as a
  // holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // Neither '/' nor ';' is in the set, so "application/json/x" fails because its subtype "json/x"
  // is no token.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

}  // namespace

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

bool is_authorized(const std::string* token, const std::optional<std::string_view>& header) {
  // A null token means none is configured, so the header is not even looked at.
  if (token == nullptr) return true;
  if (!header || header->empty() || !is_header_text(*header)) return false;
  static constexpr std::string_view kScheme = "Bearer ";
  // The match is case-sensitive with exactly one space; a second space would count as part of the
  // presented token.
  if (header->substr(0, kScheme.size()) != kScheme) return false;
  std::string_view presented = header->substr(kScheme.size());
  // Only the length may leak through timing, never how much of the token matched.
  if (presented.size() != token->size()) return false;
  return CRYPTO_memcmp(presented.data(), token->data(), token->size()) == 0;
}

std::optional<uint32_t> parse_window_id(const std::optional<std::string_view>& header) {
  if (!header || !is_header_text(*header)) return std::nullopt;
  std::string_view digits = *header;
  // One leading plus is accepted: "+7" gives 7, while "+" and "++7" give nullopt.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the input. "4294967295" passes; "4294967296" fails on
    // its last digit.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool is_json_content_type(const std::optional<std::string_view>& header) {
  if (!header || !is_header_text(*header)) return false;
  // Without a semicolon find gives npos and the whole value is kept. "Application/JSON ;
  // charset=utf-8" leaves "Application/JSON".
  std::string_view essence = trim_ows(header->substr(0, header->find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // Only the part after the last plus counts: "problem+json" passes, "json+xml" does not.
  auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

namespace {

// The authority of "scheme://authority/rest" exactly as written: everything up to the first
// "/", "?" or "#" after the two slashes.
std::optional<std::string_view> written_authority(std::string_view uri) {
  const auto start = uri.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// localhost in any letter case, or a loopback IP address ("[" and "]" around IPv6).
bool is_loopback_host(std::string_view host) {
  if (host.empty()) return false;
  if (iequals(host, "localhost")) return true;
  if (host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  auto ip = IpAddress::parse(host);
  return ip && ip->is_loopback();
}

}  // namespace

bool is_allowed_origin(std::string_view origin) {
  if (!is_header_text(origin)) return false;
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  const auto& url = *parsed;
  std::string_view scheme = url.scheme();
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  if (!url.has_authority()) return false;
  // The URL parser ends an IP-literal authority early and takes the rest for the path
  // ("http://127.0.0.1.evil.test" would read as host 127.0.0.1, path ".evil.test"). After an
  // authority a path is empty or starts with "/", and the authority must be all that was written
  // before it.
  std::string_view path = url.encoded_path();
  if (!path.empty() && path.front() != '/') return false;
  if (written_authority(origin) != url.encoded_authority()) return false;
  // The raw host, brackets included; the port is not checked.
  return is_loopback_host(url.encoded_host());
}

bool is_allowed_host(std::string_view host) {
  if (!is_header_text(host)) return false;
  std::string_view name = host;
  // A port, when given, is one to five digits after the last ":" outside the brackets.
  const auto bracket = host.rfind(']');
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  // An IPv6 address is only ever written in brackets here.
  if (name.find(':') != std::string_view::npos && (name.front() != '[' || name.back() != ']')) {
    return false;
  }
  if (name.front() != '[' && name.back() == ']') return false;
  return is_loopback_host(name);
}

}  // namespace kelmo::bridge
