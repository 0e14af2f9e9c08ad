#include "kelmo/bridge/sync_events.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelmo/bridge/app_state.h"
#include "kelmo/bridge/host_events.h"
#include "kelmo/bridge/logging.h"
#include "kelmo/bridge/request_headers.h"
#include "kelmo/bridge/sync_exchange.h"
#include "kelmo/net/url.h"
#include "kelmo/net/websocket_client.h"

namespace kelmo::bridge {

namespace asio = boost::asio;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

void emit_synced(const RuntimeState& runtime) {
  emit_workspace_changed_from_source(runtime, kSyncServerSource, "workspace_synced", std::nullopt,
                                     std::nullopt);
}

std::string joined_protocols(const std::vector<std::string>& protocols) {
  std::string out;
  for (const auto& protocol : protocols) {
    if (!out.empty()) out += ", ";
    out += protocol;
  }
  return out;
}

// Sleeps for `delay` unless the token is cancelled first.
asio::awaitable<void> sleep_for(std::chrono::seconds delay,
                                const std::shared_ptr<net::CancelToken>& cancel) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, delay);
  auto registration = cancel->on_cancel([weak = std::weak_ptr<asio::steady_timer>(timer)] {
    if (auto held = weak.lock()) {
      asio::post(held->get_executor(), [held] { held->cancel(); });
    }
  });
  co_await timer->async_wait(kNothrow);
}

asio::awaitable<void> run_sync_events_listener(RuntimeState runtime,
                                               SyncEventsSubscription subscription,
                                               std::shared_ptr<net::CancelToken> cancel) {
  auto stopped = [&cancel] { return cancel->cancelled(); };
  auto startup = co_await apply_startup_sync(runtime, cancel);
  if (stopped()) co_return;
  if (!startup) {
    log::bridge()->warn("bridge startup sync failed error={:?}", startup.error().message());
    emit_sync_connection_state(runtime, "not_connected");
  }

  unsigned waits = 0;
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    log::bridge()->info("bridge sync websocket connecting url={:?}",
                        url_for_display(subscription.url));
    const std::string protocols = joined_protocols(subscription.protocols);
    std::unique_ptr<net::WebSocketConnection> connection;
    if (auto url = net::parse_net_url(subscription.url); !url || !is_header_text(protocols)) {
      log::bridge()->warn(
          "bridge sync websocket request failed error={:?}",
          url ? std::string("invalid sec-websocket-protocol header") : url.error().message);
      emit_sync_connection_state(runtime, "not_connected");
    } else {
      std::vector<net::Header> headers;
      headers.emplace_back("sec-websocket-protocol", protocols, true);
      auto connected = co_await net::ws_connect(executor, subscription.url, std::move(headers),
                                                subscription.protocols, cancel);
      if (stopped()) co_return;
      if (!connected) {
        log::bridge()->warn("bridge sync websocket connect failed error={:?}",
                            connected.error().message);
        emit_sync_connection_state(runtime, "not_connected");
      } else {
        connection = std::move(*connected);
      }
    }

    if (connection) {
      waits = 0;
      log::bridge()->info("bridge sync websocket connected");
      emit_sync_connection_state(runtime, "connected");
      auto refreshed =
          co_await apply_server_sync_event(runtime, std::string(kConnectedRefreshText), cancel);
      if (stopped()) co_return;
      if (!refreshed) {
        log::bridge()->warn("bridge websocket connected refresh failed error={:?}",
                            refreshed.error().message());
      }
      while (true) {
        auto message = co_await connection->read();
        if (stopped()) co_return;
        if (!message) {
          log::bridge()->warn("bridge sync websocket read failed error={:?}",
                              message.error().message);
          break;
        }
        if (message->kind == net::WsMessage::kClose) break;
        if (message->kind != net::WsMessage::kText) continue;
        auto pulled = co_await apply_server_sync_event(runtime, message->payload, cancel);
        if (stopped()) co_return;
        if (!pulled) {
          // The connection stays: only a transport failure makes the listener reconnect.
          log::bridge()->warn("bridge websocket pull refresh failed error={:?}",
                              pulled.error().message());
          emit_sync_connection_state(runtime, "not_connected");
        }
      }
    }

    connection.reset();
    emit_sync_connection_state(runtime, "not_connected");
    co_await sleep_for(sync_reconnect_delay(waits), cancel);
    if (stopped()) co_return;
    ++waits;
  }
}

}  // namespace

std::chrono::seconds sync_reconnect_delay(unsigned waits_since_connected) {
  if (waits_since_connected >= 5) return std::chrono::seconds(30);
  return std::chrono::seconds(1u << waits_since_connected);
}

void SyncEventsManager::stop() {
  if (task) task->cancel->cancel();
  task.reset();
  url.reset();
  protocols.clear();
}

bool SyncEventsManager::running(const SyncEventsSubscription& subscription) const {
  return task && !task->finished && url == subscription.url && protocols == subscription.protocols;
}

std::shared_ptr<SyncListenerTask> spawn_sync_events_listener(asio::any_io_executor executor,
                                                             RuntimeState runtime,
                                                             SyncEventsSubscription subscription) {
  auto task = std::make_shared<SyncListenerTask>();
  asio::co_spawn(
      executor, run_sync_events_listener(std::move(runtime), std::move(subscription), task->cancel),
      [task](std::exception_ptr error) {
        if (error) log::bridge()->error("bridge sync listener stopped unexpectedly");
        task->finished = true;
      });
  return task;
}

asio::awaitable<KelmoResult<void>> apply_startup_sync(const RuntimeState& runtime,
                                                      std::shared_ptr<net::CancelToken> cancel) {
  FairLockGuard sync = co_await runtime.sync_lock->lock();
  if (cancel->cancelled()) co_return KelmoError::http("sync listener stopped");
  auto pulled = co_await pull_exchange(runtime, cancel);
  if (!pulled) co_return pulled.error();
  if (!*pulled) {
    // The server does not know this workspace yet: give it the whole history.
    std::optional<KelmoResult<SyncPushRequest>> push;
    {
      auto workspace = co_await runtime.workspace->lock();
      if (auto reset = workspace->reset_sync_checkpoint(); !reset) co_return reset.error();
      push.emplace(workspace->prepare_sync_push());
    }
    if (!*push) co_return push->error();
    auto pushed = co_await send_sync_push(**push, cancel);
    if (!pushed) co_return pushed.error();
    auto applied = co_await apply_sync_answer(runtime, (*push)->body.size(), *pushed);
    if (!applied) co_return applied.error();
  }
  record_internal_cache_write(runtime);
  emit_synced(runtime);
  co_return KelmoResult<void>{};
}

asio::awaitable<KelmoResult<void>> apply_server_sync_event(
    const RuntimeState& runtime, const std::string& text,
    std::shared_ptr<net::CancelToken> cancel) {
  FairLockGuard sync = co_await runtime.sync_lock->lock();
  if (cancel->cancelled()) co_return KelmoError::http("sync listener stopped");
  auto pulled = co_await pull_exchange(runtime, cancel);
  if (!pulled) co_return pulled.error();
  if (!*pulled) {
    auto reset = co_await reset_checkpoint(runtime);
    if (!reset) co_return reset.error();
  }
  record_internal_cache_write(runtime);
  emit_event(runtime, kSyncServerChangedEvent, text);
  emit_synced(runtime);
  co_return KelmoResult<void>{};
}

}  // namespace kelmo::bridge
