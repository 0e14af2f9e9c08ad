#pragma once
// The sync server's HTTP routes:
//
//   GET  /health                                   {"status":"ok","version":...}
//   POST /api/v2/workspaces/{id}/sync              one exchange (sync_route.h)
//   GET  /api/v2/workspaces/{id}/events            WebSocket event stream ("kelmo-v2")
//
// Every route needs the password: the bearer header, or on the event stream the "kelmo-auth."
// subprotocol. Exchanges run on a pool of their own threads, since the service blocks until what
// it answers is durable.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "event_hub.h"
#include "http_rules.h"
#include "kelmo/net/http_server.h"
#include "kelmo/sync_server/sync_service.h"

namespace kelmo::sync_server {

struct RouteOptions {
  std::string password;
  // An event-stream connection is pinged this often; one that stays silent for two and a half
  // times this (two pings unanswered) is dropped by the server's idle timeout.
  std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
};

class Routes {
 public:
  Routes(std::shared_ptr<SyncService> service, std::shared_ptr<EventHub> hub,
         boost::asio::thread_pool& exchanges, RouteOptions options);

  boost::asio::awaitable<net::HttpResponse> handle(net::HttpRequest request);
  boost::asio::awaitable<net::UpgradeDecision> upgrade(net::HttpRequest head);

 private:
  boost::asio::awaitable<net::HttpResponse> sync(net::HttpRequest request,
                                                 std::string workspace_id);

  std::shared_ptr<SyncService> service_;
  std::shared_ptr<EventHub> hub_;
  boost::asio::thread_pool& exchanges_;
  RouteOptions options_;
  PasswordCheck password_;
};

}  // namespace kelmo::sync_server
