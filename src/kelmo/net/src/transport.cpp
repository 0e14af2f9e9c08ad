/*
 * Validates request headers and brings a client connection up to the point where HTTP or WebSocket
 * traffic can start. connect_tcp resolves and connects; for a TLS connection tls_client_handshake
 * follows on the stream above the same socket. Both look at the abort state after each wait and
 * before the operation's own error, so an aborted caller gets the abort reason and not a bare
 * "cancelled" code.
 */
#include "transport.h"

#include "error_text.h"
#include "tls_impl.h"

namespace kelmo::net::detail {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // ASCII only and independent of the locale: 'A' is 65 and 'a' is 97, hence 32. Other bytes
    // stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Accepts the characters HTTP allows in a token, so "content-type" passes, while an empty name, a
// space, a colon or a non-ASCII byte fails.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

zuvo::Result<void, NetError> check_headers(const std::vector<Header>& headers) {
  for (const auto& header : headers) {
    if (!is_token(header.name)) {
      return NetError{"invalid header name \"" + (header.sensitive ? "..." : header.name) + "\""};
    }
    for (char c : header.value) {
      // CR or LF would end the header line early and turn the rest of the value into further
      // headers.
      if (c == '\r' || c == '\n' || c == '\0') {
        return NetError{"invalid value for header " + header.name};
      }
    }
  }
  return {};
}

asio::awaitable<zuvo::Result<void, NetError>> connect_tcp(tcp::resolver& resolver,
                                                          beast::tcp_stream& stream,
                                                          const NetUrl& url,
                                                          const AbortState& abort) {
  if (abort.aborted) co_return abort.error();
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(url.host, std::to_string(url.port), kNothrow);
  if (abort.aborted) co_return abort.error();
  if (resolve_error)
    co_return NetError{"cannot resolve " + url.host + ": " + describe(resolve_error)};
  // Tries the resolved addresses in turn until one accepts.
  auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kNothrow);
  if (abort.aborted) co_return abort.error();
  if (connect_error) {
    co_return NetError{"cannot connect to " + url.host_and_port() + ": " + describe(connect_error)};
  }
  // Turning off Nagle's delay only affects latency, so a failure here does not fail the
  // connection.
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return zuvo::Result<void, NetError>{};
}

asio::awaitable<zuvo::Result<void, NetError>> tls_client_handshake(TlsStream& stream,
                                                                   const NetUrl& url,
                                                                   const AbortState& abort) {
  // Has to come before the handshake, which sends the SNI and checks the certificate against this
  // host.
  auto peer = expect_peer(stream.native_handle(), url.host);
  if (!peer) co_return peer.error();
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNothrow);
  if (abort.aborted) co_return abort.error();
  if (ec) {
    co_return NetError{"tls handshake with " + url.host +
                       " failed: " + describe_tls_failure(stream.native_handle(), ec)};
  }
  co_return zuvo::Result<void, NetError>{};
}

}  // namespace kelmo::net::detail
