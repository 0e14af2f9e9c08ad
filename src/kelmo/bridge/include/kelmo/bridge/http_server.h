#pragma once
// The HTTP/1.1 server under the router. Reads each request (bodies up to the router's limit),
// hands it to the handler as a plain value and writes the answer; keeps connections alive.
// Graceful shutdown stops accepting, closes idle connections and lets requests in progress
// finish.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "kelmo/bridge/http_types.h"
#include "kelmo/bridge/socket_address.h"
#include "zuvo/common/result.h"

namespace kelmo::bridge {

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;
// Judges a request from its head alone, before the body is read: an answer refuses the request
// (and the connection is closed after it, since the body may still be on the wire).
using HeadFilter = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;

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
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelmo::bridge
