#pragma once
// The HTTP application: routes, cross-origin policy and request logging over plain request and
// response values.
//
//   GET  /health                       health (token checked like every route)
//   POST /api/commands/{command}       command
//   POST /api/dev/commands/{command}   command (same handler)
//
// Any other path is 404 with an empty body; a known path with another method is 405.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "kelmo/bridge/app_state.h"
#include "kelmo/bridge/http_types.h"

namespace kelmo::bridge {

inline constexpr size_t kMaxBodyBytes = 2 * 1024 * 1024;
inline constexpr const char* kProtocolVersion = "0.3.4";

// For a bridge listening on loopback, judged from the request head before anything else: a
// request must carry exactly one Host header naming localhost or a loopback address (any port),
// otherwise it is refused with 421 and a short text. Browsers send the name of the site a page
// came from, so a foreign domain resolved to 127.0.0.1 is turned away here (DNS rebinding).
std::optional<HttpResponse> refuse_foreign_host(const HttpRequest& head);

class Router {
 public:
  explicit Router(AppState state) : state_(std::move(state)) {}

  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const;

 private:
  boost::asio::awaitable<HttpResponse> route(const HttpRequest& request) const;
  HttpResponse health(const HttpRequest& request) const;
  boost::asio::awaitable<HttpResponse> command(const std::string& name,
                                               const HttpRequest& request) const;

  AppState state_;
};

}  // namespace kelmo::bridge
