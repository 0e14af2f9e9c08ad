#pragma once
// The event-stream connections of every workspace, and the fan-out of "this workspace changed".
//
// A connection is told with one text message, {"type":"workspace_changed","workspace_id":...};
// clients pull on any message, so messages to one connection are coalesced: while one is being
// written, any number of further changes make exactly one more message, never a queue.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelmo/net/websocket_server.h"

namespace kelmo::sync_server {

class EventHub {
 public:
  struct Subscriber {
    std::string workspace_id;
    std::string client_instance_id;
    std::shared_ptr<net::WebSocketServerConnection> connection;
    std::string message;
    // 0 idle, 1 writing, 2 writing with another change to tell after it.
    std::atomic<int> state{0};
  };

  // Writes run on `executor` (any thread of the network's pool).
  explicit EventHub(boost::asio::any_io_executor executor);

  std::shared_ptr<Subscriber> subscribe(std::string workspace_id, std::string client_instance_id,
                                        std::shared_ptr<net::WebSocketServerConnection> connection);
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

  // Tells every connection of the workspace but those of `origin` (the client instance that
  // pushed; empty tells all). Thread-safe; returns how many connections were told.
  std::size_t publish(const std::string& workspace_id, std::string_view origin);

  std::size_t connections() const;

  // The text every connection of `workspace_id` is sent.
  static std::string message_for(const std::string& workspace_id);

 private:
  void notify(const std::shared_ptr<Subscriber>& subscriber);

  boost::asio::any_io_executor executor_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscriber>>> by_workspace_;
  std::size_t count_ = 0;
};

}  // namespace kelmo::sync_server
