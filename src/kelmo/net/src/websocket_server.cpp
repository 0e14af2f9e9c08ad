/*
 * Forwards each call on a server-side connection to the shared WsCore, on whose strand the
 * reading, writing, closing and aborting happen; the handle itself keeps just that core and the
 * HttpRequest it was built with.
 */
#include "kelmo/net/websocket_server.h"

#include "ws_core.h"

namespace kelmo::net {

using namespace detail;

WebSocketServerConnection::WebSocketServerConnection(std::shared_ptr<WsCore> core, HttpRequest head)
    : core_(std::move(core)), head_(std::move(head)) {}

asio::awaitable<zuvo::Result<WsMessage, NetError>> WebSocketServerConnection::read() {
  return ws_read(core_);
}

asio::awaitable<zuvo::Result<void, NetError>> WebSocketServerConnection::write_text(
    std::string text) {
  return ws_write_text(core_, std::move(text));
}

asio::awaitable<zuvo::Result<void, NetError>> WebSocketServerConnection::ping(std::string payload) {
  return ws_ping(core_, std::move(payload));
}

asio::awaitable<zuvo::Result<void, NetError>> WebSocketServerConnection::close(uint16_t code,
                                                                               std::string reason) {
  return ws_close(core_, code, std::move(reason));
}

// Unlike close(), this sends no close frame and does not wait: it posts the abort, which closes
// the TCP socket.
void WebSocketServerConnection::abort() { core_->request_abort("connection aborted"); }

const std::string& WebSocketServerConnection::protocol() const { return core_->protocol; }

}  // namespace kelmo::net
