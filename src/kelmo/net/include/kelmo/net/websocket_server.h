#pragma once
// The server side of an accepted WebSocket connection, handed to the session coroutine of an
// upgrade. Writes (messages, pings, the close) are queued on the connection's strand, so any
// task on any thread may write while the session reads.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "kelmo/net/error.h"
#include "kelmo/net/http_types.h"
#include "kelmo/net/websocket_client.h"
#include "zuvo/common/result.h"

namespace kelmo::net {

class WebSocketServerConnection {
 public:
  WebSocketServerConnection(std::shared_ptr<detail::WsCore> core, HttpRequest head);
  WebSocketServerConnection(const WebSocketServerConnection&) = delete;
  WebSocketServerConnection& operator=(const WebSocketServerConnection&) = delete;

  // As on the client: the next text or binary message, pings answered and pongs skipped inside;
  // a close frame or the end of the stream gives kClose. One read at a time.
  boost::asio::awaitable<zuvo::Result<WsMessage, NetError>> read();
  boost::asio::awaitable<zuvo::Result<void, NetError>> write_text(std::string text);
  // At most 125 bytes of payload are sent.
  boost::asio::awaitable<zuvo::Result<void, NetError>> ping(std::string payload = {});
  // Sends a close frame (1000 "normal" unless told otherwise) and waits, for a bounded time, for
  // the peer's. A pending read then ends with kClose.
  boost::asio::awaitable<zuvo::Result<void, NetError>> close(uint16_t code = 1000,
                                                             std::string reason = {});
  // Thread-safe: closes the socket at once without a close frame.
  void abort();

  const std::string& protocol() const;               // the selected subprotocol, empty for none
  const HttpRequest& head() const { return head_; }  // the upgrade request (no body)

 private:
  std::shared_ptr<detail::WsCore> core_;
  HttpRequest head_;
};

}  // namespace kelmo::net
