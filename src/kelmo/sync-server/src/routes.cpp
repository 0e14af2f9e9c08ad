/*
 * Answers the server's HTTP requests and decides which connections may become event streams. An
 * ordinary request passes the checks in handle() one by one, and a sync request then leaves the
 * I/O threads for the exchange pool and comes back with its response. An upgrade request passes
 * similar checks in upgrade(), which hands back a session that subscribes to the hub and lives
 * until its read loop ends. The two paths meet in the hub: an exchange that stored something new
 * publishes to its workspace.
 */
#include "routes.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelmo/core/sync.h"
#include "log.h"
#include "sync_route.h"

namespace kelmo::sync_server {

namespace asio = boost::asio;
using net::HttpRequest;
using net::HttpResponse;
using net::UpgradeDecision;

namespace {

// Runs `work` on the pool and resumes the awaiting coroutine on its own executor with the
// result.
template <class Result, class Work>
asio::awaitable<Result> on_pool(asio::thread_pool& pool, Work work) {
  // The completion signature below carries only a Result and no exception, so `work` has to
  // express its failures inside the Result. The pool is held by reference and must outlive the
  // wait.
  auto initiate = [&pool](auto handler, Work work) {
    asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
      Result result = work();
      // Read before the handler is moved into the lambda below, because a moved-from handler can
      // no longer be asked for its executor.
      auto executor = asio::get_associated_executor(handler);
      asio::dispatch(executor,
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      std::move(initiate), asio::use_awaitable, std::move(work));
}

// HTTP requires a 405 to list the allowed methods. upgrade() uses this too, for routes that are no
// event stream.
HttpResponse method_not_allowed(Route::Kind kind) {
  HttpResponse response = HttpResponse::text(405, "method not allowed");
  response.headers.emplace_back("allow", std::string(allowed_methods(kind)));
  return response;
}

HttpResponse unauthorized() {
  HttpResponse response = HttpResponse::text(401, "wrong or missing password");
  response.headers.emplace_back("www-authenticate", "Bearer");
  return response;
}

// Pings until the session ends; a silent peer is dropped by the idle timeout meanwhile.
asio::awaitable<void> ping_while_open(std::shared_ptr<net::WebSocketServerConnection> connection,
                                      std::shared_ptr<asio::steady_timer> timer,
                                      std::shared_ptr<bool> ended,
                                      std::chrono::milliseconds interval) {
  // The flag is tested here and again after the wait because cancelling the timer only reaches a
  // wait still pending. If the session ends while a ping is being sent, this test stops the loop.
  while (!*ended) {
    timer->expires_after(interval);
    // With as_tuple a cancelled wait arrives as an error code instead of an exception, so the end
    // of a session is an ordinary break.
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || *ended) break;
    // A failed ping ends only the pinger; the session itself ends through the read loop in
    // serve_events().
    auto pinged = co_await connection->ping();
    if (!pinged) break;
  }
}

asio::awaitable<void> serve_events(std::shared_ptr<net::WebSocketServerConnection> connection,
                                   std::shared_ptr<EventHub> hub, std::string workspace_id,
                                   std::string client_instance_id,
                                   std::chrono::milliseconds ping_interval) {
  auto subscriber = hub->subscribe(workspace_id, client_instance_id, connection);
  logger().debug("event stream opened workspace_id={:?} client_instance_id={:?}", workspace_id,
                 client_instance_id);
  // Timer and flag live on this session's strand, like the pinger itself.
  auto executor = co_await asio::this_coro::executor;
  // Shared because the pinger is detached: it may still be resuming from its cancelled wait after
  // this coroutine has returned, and it reads both then.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto ended = std::make_shared<bool>(false);
  asio::co_spawn(executor, ping_while_open(connection, timer, ended, ping_interval),
                 asio::detached);
  while (true) {
    // Clients have nothing to say on the stream; whatever they send is read and dropped.
    auto message = co_await connection->read();
    if (!message || message->kind == net::WsMessage::kClose) break;
  }
  *ended = true;
  // Wakes a pinger asleep in its wait. Without this it would hold the connection object for up to
  // a whole ping interval more.
  timer->cancel();
  hub->unsubscribe(subscriber);
  logger().debug("event stream closed workspace_id={:?}", workspace_id);
}

}  // namespace

// `password_` is built from `options_`, so it must stay declared after it in the class. The pool
// is kept by reference and has to outlive this object.
Routes::Routes(std::shared_ptr<SyncService> service, std::shared_ptr<EventHub> hub,
               asio::thread_pool& exchanges, RouteOptions options)
    : service_(std::move(service)),
      hub_(std::move(hub)),
      exchanges_(exchanges),
      options_(std::move(options)),
      password_(options_.password) {
  options_.password.clear();  // the check keeps only digests
}

// The order of the checks decides the answer: an unknown path gives 404 and a wrong method 405
// before the password is looked at, and only then do the routes differ. Each branch fills
// `response`, so all of them reach the log line at the end.
asio::awaitable<HttpResponse> Routes::handle(HttpRequest request) {
  const auto started = std::chrono::steady_clock::now();
  const Route route = parse_route(request.target);
  // Method and path are copied now because the request is moved into sync() before they are
  // logged. The path is cut at the query, so "/health?x=1" is logged as "/health"; without a '?'
  // the whole target is kept.
  const std::string method = request.method;
  const std::string path = request.target.substr(0, request.target.find('?'));
  HttpResponse response;
  if (route.kind == Route::kUnknown) {
    response = HttpResponse::text(404, "not found");
  } else if (!method_allowed(route.kind, request.method)) {
    response = method_not_allowed(route.kind);
  } else if (!password_.authorizes(request)) {
    response = unauthorized();
  } else if (route.kind == Route::kHealth) {
    response = HttpResponse::json(
        200, std::string(R"({"status":"ok","version":")") + kSyncProtocolVersion + "\"}");
  } else if (route.kind == Route::kEvents) {
    // Upgrade requests are decided in upgrade(), so a request for this route that gets here is a
    // plain one and is told to upgrade.
    response = HttpResponse::text(426, "this route is a WebSocket event stream");
    response.headers.emplace_back("upgrade", "websocket");
  } else if (!route.workspace_id) {
    response = HttpResponse::text(400, "malformed percent-encoding in workspace id");
  } else {
    response = co_await sync(std::move(request), *route.workspace_id);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  logger().debug("request method={} path={:?} status={} ms={:.3f}", method, path, response.status,
                 ms);
  co_return response;
}

asio::awaitable<HttpResponse> Routes::sync(HttpRequest request, std::string workspace_id) {
  // A client that sends no instance id gets an empty origin, the same value server.cpp passes for
  // changes no client instance is named for.
  std::string origin(request.header("x-kelmo-client-instance-id").value_or(""));
  // The closure owns all it uses, including shared references to service and hub, since it runs on
  // a pool thread.
  auto work = [service = service_, hub = hub_, workspace_id = std::move(workspace_id),
               origin = std::move(origin), body = std::move(request.body)]() {
    SyncAnswer answer = answer_sync(*service, workspace_id, body);
    // Published only after answer_sync() has returned and only if it stored something new, so an
    // exchange that merely fetches changes wakes nobody.
    if (answer.stored_new) hub->publish(workspace_id, origin);
    return std::move(answer.response);
  };
  co_return co_await on_pool<HttpResponse>(exchanges_, std::move(work));
}

// Each refusal is an ordinary HTTP response sent instead of the switch to WebSocket, so a client
// sees the same 404, 405 and 401 as in handle().
asio::awaitable<UpgradeDecision> Routes::upgrade(HttpRequest head) {
  const Route route = parse_route(head.target);
  if (route.kind == Route::kUnknown)
    co_return UpgradeDecision::refuse(HttpResponse::text(404, "not found"));
  if (route.kind != Route::kEvents || head.method != "GET")
    co_return UpgradeDecision::refuse(method_not_allowed(route.kind));
  const std::vector<std::string> offered = offered_subprotocols(head);
  if (!password_.authorizes_subprotocols(offered))
    co_return UpgradeDecision::refuse(unauthorized());
  if (!route.workspace_id)
    co_return UpgradeDecision::refuse(
        HttpResponse::text(400, "malformed percent-encoding in workspace id"));
  if (auto problem = validate_workspace_id(*route.workspace_id))
    co_return UpgradeDecision::refuse(HttpResponse::text(400, *problem));
  // The password travels as one of the offered subprotocols, so the client must offer the real
  // protocol beside it. Only that one is named in the acceptance; the entry with the password is
  // not sent back.
  if (std::find(offered.begin(), offered.end(), kSyncEventsProtocol) == offered.end())
    co_return UpgradeDecision::refuse(HttpResponse::text(
        400, std::string("the event stream speaks the subprotocol ") + kSyncEventsProtocol));
  // The session starts after this coroutine has finished, so it captures copies and refers neither
  // to `head` nor to this object.
  auto session = [hub = hub_, workspace_id = *route.workspace_id,
                  instance = route.client_instance_id, interval = options_.ping_interval](
                     std::shared_ptr<net::WebSocketServerConnection> connection) {
    return serve_events(std::move(connection), hub, workspace_id, instance, interval);
  };
  co_return UpgradeDecision::accept(kSyncEventsProtocol, std::move(session));
}

}  // namespace kelmo::sync_server
