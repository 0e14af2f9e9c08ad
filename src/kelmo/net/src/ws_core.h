#pragma once
// One WebSocket connection, client or server side, on its strand: the stream (plain or TLS), the
// abort state and the queue that lets one frame-writing operation run at a time. The public
// connection classes are thin handles on it.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <string>

#include "kelmo/net/cancel.h"
#include "kelmo/net/error.h"
#include "kelmo/net/tls.h"
#include "kelmo/net/websocket_client.h"
#include "transport.h"
#include "zuvo/common/result.h"

namespace kelmo::net::detail {

namespace websocket = boost::beast::websocket;
using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<TlsStream>;

struct WsCore : std::enable_shared_from_this<WsCore> {
  explicit WsCore(Strand strand);
  ~WsCore();

  Strand strand;
  tcp::resolver resolver;  // client connects only
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<SecureWs> secure;
  std::shared_ptr<TlsContext> tls;  // outlives `secure`, which points into it
  AbortState abort_state;
  std::atomic<bool> abort_requested{false};
  std::string protocol;
  CancelRegistration cancel_registration;
  // Frame writers (messages, pings, the close) go one at a time; waiters sleep on this timer,
  // which never expires, until it is cancelled.
  bool writing = false;
  asio::steady_timer write_done;

  beast::tcp_stream& lowest();
  // On the strand.
  void abort(std::string reason);
  // Thread-safe; idempotent.
  void request_abort(std::string reason);
  // For a CancelToken: aborts with `reason` unless the core is gone.
  std::function<void()> closer(std::string reason);
};

// Each runs on the core's strand and resumes the caller on its own executor.
asio::awaitable<zuvo::Result<WsMessage, NetError>> ws_read(std::shared_ptr<WsCore> core);
asio::awaitable<zuvo::Result<void, NetError>> ws_write_text(std::shared_ptr<WsCore> core,
                                                            std::string text);
asio::awaitable<zuvo::Result<void, NetError>> ws_ping(std::shared_ptr<WsCore> core,
                                                      std::string payload);
// Sends a close frame and waits for the peer's (bounded by the stream's close timeout).
asio::awaitable<zuvo::Result<void, NetError>> ws_close(std::shared_ptr<WsCore> core, uint16_t code,
                                                       std::string reason);

}  // namespace kelmo::net::detail
