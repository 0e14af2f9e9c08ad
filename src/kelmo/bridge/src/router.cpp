/*
 * Answers the bridge's HTTP requests. refuse_foreign_host judges a request by its host header
 * alone, while Router::handle takes the whole request through routing, adds the CORS headers and
 * logs the outcome. Routing leads to the health reply or to a command, whose body is checked and
 * parsed before the token is compared and the handler is looked up by name. Failures become plain
 * text or ApiError responses along the way, and they too get the CORS headers, so a browser page
 * can read them.
 */
#include "kelmo/bridge/router.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "kelmo/bridge/api_error.h"
#include "kelmo/bridge/commands.h"
#include "kelmo/bridge/logging.h"
#include "kelmo/bridge/request_headers.h"
#include "kelmo/model/unicode.h"

namespace kelmo::bridge {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Deeper documents are refused before parsing: every later walk over a value is recursive.
constexpr size_t kMaxJsonDepth = 128;

// Counts open brackets in one pass without recursion, so the check itself cannot exhaust the
// stack. 128 nested arrays pass and the 129th "[" is refused. Brackets inside strings do not
// count, which is why quotes and escapes are tracked.
bool exceeds_json_depth(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The outcome of matching a target; command is filled in only for kCommand. kNone leads to a 404
// and kBadPath to a 400.
struct Route {
  enum Kind { kNone, kHealth, kCommand, kBadPath } kind = kNone;
  std::string command;
};

Route match_route(std::string_view target) {
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) return {Route::kBadPath, {}};
  // Paths are matched in their encoded form; only the command segment is decoded.
  std::string_view path = parsed->encoded_path();
  // The query is not part of the path, so "/health?x=1" matches, but "/health/" does not.
  if (path == "/health") return {Route::kHealth, {}};
  std::string_view rest;
  for (std::string_view prefix : {"/api/commands/", "/api/dev/commands/"}) {
    if (path.substr(0, prefix.size()) == prefix) {
      rest = path.substr(prefix.size());
      // Slashes are looked for before decoding, so "a/b" is no route while "a%2Fb" is one segment
      // that names the command "a/b".
      if (rest.empty() || rest.find('/') != std::string_view::npos) return {};
      auto segment = boost::urls::make_pct_string_view(rest);
      if (!segment) return {Route::kBadPath, {}};
      std::string name = segment->decode();
      // Decoding can yield arbitrary bytes: "%FF" is valid percent-encoding but not valid UTF-8.
      if (!is_valid_utf8(name)) return {Route::kBadPath, {}};
      return {Route::kCommand, std::move(name)};
    }
  }
  return {};
}

HttpResponse method_not_allowed(std::string allow) {
  HttpResponse response = HttpResponse::empty(405);
  response.headers.emplace_back("allow", std::move(allow));
  return response;
}

void add_cors_headers(HttpResponse& response, const std::optional<std::string_view>& origin,
                      bool preflight) {
  // The origin is echoed only if allowed. Otherwise the header is left out and the browser
  // withholds the response from the page, though the request itself is still handled.
  if (origin && is_allowed_origin(*origin)) {
    response.headers.emplace_back("access-control-allow-origin", std::string(*origin));
  }
  if (preflight) {
    response.headers.emplace_back("access-control-allow-methods", "GET,POST");
    response.headers.emplace_back("access-control-allow-headers",
                                  "authorization,content-type,x-kelmo-window-id");
  }
  // Sent even when no origin was allowed, because a cache must not reuse that answer for another
  // origin.
  response.headers.emplace_back(
      "vary", "origin, access-control-request-method, access-control-request-headers");
}

}  // namespace

// Returns nothing if the request may go on, or the 421 response to send instead. A missing host
// header is refused like a foreign one.
std::optional<HttpResponse> refuse_foreign_host(const HttpRequest& head) {
  std::optional<std::string_view> host;
  for (const auto& [name, value] : head.headers) {
    if (name != "host") continue;
    // A second host header is refused even if both are equal, so it never matters which one is
    // believed.
    if (host) return HttpResponse::text(421, "request host is not allowed");
    host = value;
  }
  if (host && is_allowed_host(*host)) return std::nullopt;
  log::http()->warn("refused request for another host host={:?}", std::string(host.value_or("")));
  return HttpResponse::text(421, "request host is not allowed");
}

asio::awaitable<HttpResponse> Router::handle(HttpRequest request) const {
  // Request logging never shows headers: the authorization header carries the token.
  auto started = std::chrono::steady_clock::now();
  log::http()->debug("started processing request method={} uri={:?}", request.method,
                     request.target);
  auto origin = request.header("origin");
  bool preflight = request.method == "OPTIONS" &&
                   request.header("access-control-request-method").has_value();
  // Preflights end here, without reaching a handler. (No co_await inside a conditional
  // expression: the compiler mishandles its temporaries.)
  HttpResponse response = HttpResponse::empty(200);
  // For a preflight the empty 200 above stays as the answer.
  if (!preflight) response = co_await route(request);
  add_cors_headers(response, origin, preflight);
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  log::http()->debug("finished processing request latency={}us status={}", latency.count(),
                     response.status);
  if (response.status >= 500) {
    log::http()->error("response failed classification=\"Status code: {}\" latency={}us",
                       response.status, latency.count());
  }
  co_return response;
}

asio::awaitable<HttpResponse> Router::route(const HttpRequest& request) const {
  Route route = match_route(request.target);
  switch (route.kind) {
    case Route::kNone:
      co_return HttpResponse::empty(404);
    case Route::kBadPath:
      co_return HttpResponse::text(400, "Invalid URL");
    case Route::kHealth:
      if (request.method != "GET" && request.method != "HEAD") {
        co_return method_not_allowed("GET,HEAD");
      }
      co_return health(request);
    case Route::kCommand:
      if (request.method != "POST") co_return method_not_allowed("POST");
      co_return co_await command(route.command, request);
  }
  co_return HttpResponse::empty(404);
}

// Needs the token as commands do; when none is configured, is_authorized lets the request through.
HttpResponse Router::health(const HttpRequest& request) const {
  if (!is_authorized(state_.token.get(), request.header("authorization"))) {
    return ApiError::unauthorized().into_response();
  }
  return HttpResponse::json(
      200, std::string(R"({"status":"ok","version":")") + kProtocolVersion + "\"}");
}

asio::awaitable<HttpResponse> Router::command(const std::string& name,
                                              const HttpRequest& request) const {
  // The body is judged before the token: content type, then size, then syntax.
  if (!is_json_content_type(request.header("content-type"))) {
    co_return HttpResponse::text(415,
                                 "Expected request with `Content-Type: application/json`");
  }
  if (request.body_too_large) {
    co_return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  json body;
  if (exceeds_json_depth(request.body)) {
    co_return HttpResponse::text(
        400, "Failed to parse the request body as JSON: recursion limit exceeded");
  }
  try {
    body = json::parse(request.body);
  } catch (const json::exception& error) {
    co_return HttpResponse::text(
        400, std::string("Failed to parse the request body as JSON: ") + error.what());
  }

  // Comes before the command lookup, so a caller without the token gets the same answer for known
  // and unknown names.
  if (!is_authorized(state_.token.get(), request.header("authorization"))) {
    co_return ApiError::unauthorized().into_response();
  }
  // A missing or malformed window id is not an error; the handler receives an empty optional in
  // both cases.
  std::optional<uint32_t> window_id = parse_window_id(request.header("x-kelmo-window-id"));

  CommandHandler handler = find_command(name);
  if (handler == nullptr) co_return ApiError::not_found().into_response();

  CommandOutcome outcome = co_await handler(state_, body, window_id);
  if (!outcome) co_return outcome.error().into_response();
  // Producing the response text can itself throw a JSON error, which is answered as a bad request
  // instead of leaving the coroutine.
  try {
    co_return HttpResponse::json(200, std::move(*outcome).text());
  } catch (const json::exception& error) {
    co_return ApiError::bad_request(error.what()).into_response();
  }
}

}  // namespace kelmo::bridge
