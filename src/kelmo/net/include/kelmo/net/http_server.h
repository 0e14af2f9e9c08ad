#pragma once
// An HTTP/1.1 server: binds one address, serves keep-alive connections (plain or TLS) with one
// session per connection, hands each request to the handler as a plain value and writes the
// answer. Limits are explicit options. Requests that ask for a WebSocket upgrade may be handed
// to an upgrade handler instead, which refuses them or accepts them with a subprotocol and a
// session coroutine that then owns the connection.
//
// Graceful shutdown stops accepting, closes idle connections, lets requests in progress finish
// and closes WebSocket sessions with "going away".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "kelmo/net/http_types.h"
#include "kelmo/net/tls.h"
#include "kelmo/net/websocket_server.h"
#include "zuvo/common/result.h"

namespace spdlog {
class logger;
}

namespace kelmo::net {

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;
// Judges a request from its head alone, before the body is read: an answer refuses the request
// (and the connection is closed after it, since the body may still be on the wire).
using HeadFilter = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;

using WebSocketSession =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocketServerConnection>)>;

struct UpgradeDecision {
  static UpgradeDecision refuse(HttpResponse response) {
    UpgradeDecision decision;
    decision.refusal = std::move(response);
    return decision;
  }
  // `protocol` is sent as the selected subprotocol unless empty.
  static UpgradeDecision accept(std::string protocol, WebSocketSession session) {
    UpgradeDecision decision;
    decision.protocol = std::move(protocol);
    decision.session = std::move(session);
    return decision;
  }

  std::optional<HttpResponse> refusal;
  std::string protocol;
  WebSocketSession session;
};

// Gets the head of a request that asks for a WebSocket upgrade (after the head filter).
using UpgradeHandler = std::function<boost::asio::awaitable<UpgradeDecision>(HttpRequest head)>;

struct HttpServerOptions {
  std::size_t max_header_bytes = 16 * 1024;
  // Larger bodies get 413, judged from Content-Length before reading when it is given.
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  // Instead of the server's own 413, the handler gets the head with body_too_large set (the
  // connection still closes after the answer).
  bool pass_oversized_to_handler = false;
  // A connection must deliver a complete request head within this time (from accepting, or on
  // a kept-alive connection from the request's first byte); slow clients are disconnected.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Time to receive a request's body, and to send an answer.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(120);
  // Connections from one IP address beyond this are answered 503 and closed; 0 for no limit.
  std::size_t max_connections_per_ip = 0;
  // Null for plain HTTP.
  std::shared_ptr<TlsContext> tls;
  HeadFilter head_filter;
  // Null: upgrade requests go to the handler like any other.
  UpgradeHandler upgrade_handler;
  std::size_t max_websocket_message_bytes = std::size_t{16} << 20;
  // When set, an idle WebSocket is pinged and closed if the peer stays silent this long.
  std::chrono::milliseconds websocket_idle_timeout{0};
  // Accept failures and handler exceptions are logged here when set.
  std::shared_ptr<spdlog::logger> logger;
};

class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, HttpHandler handler,
             HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on an IPv4 or IPv6 address literal; returns the bound port (0 resolved).
  zuvo::Result<uint16_t, std::error_code> bind(const std::string& ip, uint16_t port);

  // Accepts until shutdown() and returns once every connection has ended.
  boost::asio::awaitable<void> serve();

  // Thread-safe; idempotent.
  void shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelmo::net
