#pragma once
// A WebSocket client connection (ws or wss) with a subprotocol check on the handshake.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kelmo/net/cancel.h"
#include "kelmo/net/error.h"
#include "kelmo/net/http_client.h"
#include "kelmo/net/tls.h"
#include "zuvo/common/result.h"

namespace kelmo::net {

namespace detail {
struct WsCore;
}

struct WsMessage {
  enum Kind { kText, kBinary, kClose };
  Kind kind = kText;
  std::string payload;  // for kClose the peer's close reason, if any
};

class WebSocketConnection {
 public:
  explicit WebSocketConnection(std::shared_ptr<detail::WsCore> core);
  // Closes the socket (without a close frame) unless it is already closed.
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // The next text or binary message. Pings are answered with a pong carrying the same payload
  // and pongs are skipped, both inside the read. A close frame or the end of the stream gives
  // kClose; anything else that ends the connection (abort included) is an error. One read at a
  // time.
  boost::asio::awaitable<zuvo::Result<WsMessage, NetError>> read();
  // Writes are queued, so several may be awaited at once (also beside a read).
  boost::asio::awaitable<zuvo::Result<void, NetError>> write_text(std::string text);

  const std::string& selected_protocol() const;

  // Thread-safe: closes the socket at once without a close frame; operations in flight end with
  // the error "connection aborted".
  void abort();

 private:
  std::shared_ptr<detail::WsCore> core_;
};

// Constructors rather than an aggregate: g++ 12 corrupts a braced aggregate temporary written
// inside a co_await expression.
struct WsConnectOptions {
  WsConnectOptions() = default;
  explicit WsConnectOptions(std::shared_ptr<TlsContext> tls,
                            std::size_t max_message_bytes = std::size_t{16} << 20)
      : tls(std::move(tls)), max_message_bytes(max_message_bytes) {}

  std::shared_ptr<TlsContext> tls;  // null: the process-wide default client context
  std::size_t max_message_bytes = std::size_t{16} << 20;
};

// Resolves, connects, performs TLS for wss (with the host name check) and the handshake with the
// standard headers plus `extra_headers`. When `offered_protocols` is not empty and the extra
// headers carry no "sec-websocket-protocol", that header is sent as the offered list joined with
// ", ", marked sensitive. The answer must select exactly one offered protocol; with none offered
// it must select none. Cancelling the token ends the connect, and later aborts the connection it
// gave.
boost::asio::awaitable<zuvo::Result<std::unique_ptr<WebSocketConnection>, NetError>> ws_connect(
    boost::asio::any_io_executor executor, std::string url, std::vector<Header> extra_headers,
    std::vector<std::string> offered_protocols, std::shared_ptr<CancelToken> cancel = nullptr,
    WsConnectOptions options = {});

}  // namespace kelmo::net
