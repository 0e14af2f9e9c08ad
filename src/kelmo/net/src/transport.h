#pragma once
// Pieces shared by the HTTP and WebSocket clients: header checks, resolve and connect, the TLS
// handshake. Every coroutine here runs on the connection's strand; `aborted` is read there too,
// so an abort posted to the strand is seen before the next step starts.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/net/error.h"
#include "kelmo/net/http_client.h"
#include "kelmo/net/url.h"
#include "zuvo/common/result.h"

namespace kelmo::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

inline constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

std::string lower_ascii(std::string_view text);
bool is_token(std::string_view text);

// Names must be tokens; values may not hold CR, LF or NUL. A sensitive value is never quoted.
zuvo::Result<void, NetError> check_headers(const std::vector<Header>& headers);

// Abort state of one connection, touched only on its strand.
struct AbortState {
  bool aborted = false;
  std::string reason;
  void set(std::string why) {
    if (!aborted) {
      aborted = true;
      reason = std::move(why);
    }
  }
  NetError error() const { return {reason}; }
};

template <class R>
asio::awaitable<std::optional<R>> as_optional(asio::awaitable<R> work) {
  co_return co_await std::move(work);
}

// Runs `work` on `strand` and resumes the caller on its own executor. (co_spawn wants a result
// type with a default constructor, which Result has not.)
template <class R>
asio::awaitable<R> run_on(Strand strand, asio::awaitable<R> work) {
  auto out = co_await asio::co_spawn(strand, as_optional(std::move(work)), asio::use_awaitable);
  co_return std::move(*out);
}

asio::awaitable<zuvo::Result<void, NetError>> connect_tcp(tcp::resolver& resolver,
                                                          beast::tcp_stream& stream,
                                                          const NetUrl& url,
                                                          const AbortState& abort);

asio::awaitable<zuvo::Result<void, NetError>> tls_client_handshake(TlsStream& stream,
                                                                   const NetUrl& url,
                                                                   const AbortState& abort);

}  // namespace kelmo::net::detail
