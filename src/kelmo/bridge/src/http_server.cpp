/*
 * Adapts net::HttpServer to the bridge's own address and result types. The constructor builds the
 * server with a fixed set of limits, timeouts and logger, and moves the request handler and the
 * head filter into it. After that the methods forward to it: bind reports the address obtained,
 * serve hands back the server's awaitable, and shutdown passes the request on.
 */
#include "kelmo/bridge/http_server.h"

#include <chrono>

#include "kelmo/bridge/logging.h"
#include "kelmo/bridge/router.h"

namespace kelmo::bridge {

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(120);
constexpr size_t kMaxHeaderBytes = 16 * 1024;

net::HttpServerOptions bridge_options(HeadFilter head_filter) {
  net::HttpServerOptions options;
  options.max_header_bytes = kMaxHeaderBytes;
  options.max_body_bytes = kMaxBodyBytes;
  // The router answers 413 itself, after its content-type check.
  options.pass_oversized_to_handler = true;
  options.head_timeout = kReadTimeout;
  options.idle_timeout = kReadTimeout;
  options.body_timeout = kReadTimeout;
  options.write_timeout = kReadTimeout;
  options.head_filter = std::move(head_filter);
  options.logger = log::http();
  return options;
}

}  // namespace

HttpServer::HttpServer(boost::asio::io_context& io, HttpHandler handler, HeadFilter head_filter)
    : server_(std::make_unique<net::HttpServer>(io.get_executor(), std::move(handler),
                                                bridge_options(std::move(head_filter)))) {}

HttpServer::~HttpServer() = default;

zuvo::Result<SocketAddress, std::error_code> HttpServer::bind(const SocketAddress& address) {
  auto port = server_->bind(address.ip.to_string(), address.port);
  if (!port) return port.error();
  // Keeps the requested IP but takes the port that the server reports, which need not be the
  // requested one.
  SocketAddress bound = address;
  bound.port = *port;
  return bound;
}

boost::asio::awaitable<void> HttpServer::serve() { return server_->serve(); }

void HttpServer::shutdown() { server_->shutdown(); }

}  // namespace kelmo::bridge
