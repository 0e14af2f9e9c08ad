#pragma once
// The sync-event listener: one WebSocket connection to the server's event stream per process.
// Each text message from the server makes the bridge pull and tell the host; the connection is
// re-made with a growing delay (1, 2, 4, ... 30 seconds) whenever it fails.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/core/error.h"
#include "kelmo/core/sync.h"
#include "kelmo/net/cancel.h"

namespace kelmo::bridge {

struct RuntimeState;

inline constexpr std::string_view kConnectedRefreshText = R"({"type":"connected_refresh"})";

// A running listener: cancelling its token ends it in whatever it is waiting for (connecting,
// reading, sleeping, an exchange), closing its socket at once.
struct SyncListenerTask {
  std::shared_ptr<net::CancelToken> cancel = std::make_shared<net::CancelToken>();
  std::atomic<bool> finished = false;
};

// The process's single listener slot. Idle: no task, no remembered subscription.
struct SyncEventsManager {
  std::vector<std::string> protocols;
  std::optional<std::string> url;
  std::shared_ptr<SyncListenerTask> task;

  // Aborts the task, if any, and forgets it and its subscription.
  void stop();
  bool running(const SyncEventsSubscription& subscription) const;
};

// How long the listener waits before its next attempt, after `failures` waits in a row.
std::chrono::seconds sync_reconnect_delay(unsigned waits_since_connected);

// Starts the listener for `subscription` as a task of its own on `executor`.
std::shared_ptr<SyncListenerTask> spawn_sync_events_listener(boost::asio::any_io_executor executor,
                                                             RuntimeState runtime,
                                                             SyncEventsSubscription subscription);

// The one exchange when the listener starts: a pull, or when the server does not know the
// workspace, a push of the whole history.
boost::asio::awaitable<KelmoResult<void>> apply_startup_sync(
    const RuntimeState& runtime, std::shared_ptr<net::CancelToken> cancel);
// What one server message causes: a pull, then the message and the change to the host.
boost::asio::awaitable<KelmoResult<void>> apply_server_sync_event(
    const RuntimeState& runtime, const std::string& text, std::shared_ptr<net::CancelToken> cancel);

}  // namespace kelmo::bridge
