#pragma once
// The HTTP/1.1 server under the router: the network library's server with the bridge's limits
// (16 KiB heads, 2 MiB bodies judged by the router, 120 s to receive a request). Keeps
// connections alive; graceful shutdown stops accepting, closes idle connections and lets
// requests in progress finish.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <system_error>

#include "kelmo/bridge/http_types.h"
#include "kelmo/bridge/socket_address.h"
#include "kelmo/net/http_server.h"
#include "zuvo/common/result.h"

namespace kelmo::bridge {

using net::HttpHandler;
// Judges a request from its head alone, before the body is read: an answer refuses the request
// (and the connection is closed after it, since the body may still be on the wire).
using net::HeadFilter;

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, HttpHandler handler, HeadFilter head_filter = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; returns the bound address (port 0 resolved).
  zuvo::Result<SocketAddress, std::error_code> bind(const SocketAddress& address);

  // Accepts until shutdown() and returns once every connection has ended.
  boost::asio::awaitable<void> serve();

  // Thread-safe; idempotent.
  void shutdown();

 private:
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kelmo::bridge
