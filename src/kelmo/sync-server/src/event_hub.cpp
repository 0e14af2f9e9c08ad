/*
 * Keeps the subscribers of each workspace and runs at most one writing coroutine per connection.
 * publish picks the recipients under the mutex, then notify advances each one's atomic state
 * outside it: an idle subscriber gets a coroutine, a writing one is only marked for another
 * message.
 */
#include "event_hub.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

namespace kelmo::sync_server {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> write_until_told(std::shared_ptr<EventHub::Subscriber> subscriber) {
  while (true) {
    auto written = co_await subscriber->connection->write_text(subscriber->message);
    // The state stays at 1 or 2 here, so no later notify starts a writer on this ended connection.
    if (!written) co_return;  // the connection is ending; its session unsubscribes it
    int writing = 1;
    if (subscriber->state.compare_exchange_strong(writing, 0)) co_return;
    // A change arrived during the write: one more message covers it and any others.
    subscriber->state.store(1);
  }
}

}  // namespace

EventHub::EventHub(asio::any_io_executor executor) : executor_(std::move(executor)) {}

std::string EventHub::message_for(const std::string& workspace_id) {
  nlohmann::ordered_json message{{"type", "workspace_changed"}, {"workspace_id", workspace_id}};
  // With the replace handler, dump substitutes invalid UTF-8 in the id instead of throwing.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe(
    std::string workspace_id, std::string client_instance_id,
    std::shared_ptr<net::WebSocketServerConnection> connection) {
  auto subscriber = std::make_shared<Subscriber>();
  // Must come before the id is moved from on the next line.
  subscriber->message = message_for(workspace_id);
  subscriber->workspace_id = std::move(workspace_id);
  subscriber->client_instance_id = std::move(client_instance_id);
  subscriber->connection = std::move(connection);
  std::lock_guard lock(mu_);
  by_workspace_[subscriber->workspace_id].push_back(subscriber);
  ++count_;
  return subscriber;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mu_);
  auto it = by_workspace_.find(subscriber->workspace_id);
  if (it == by_workspace_.end()) return;
  auto& list = it->second;
  auto found = std::find(list.begin(), list.end(), subscriber);
  // A repeated unsubscribe ends here or above, so count_ drops once per subscriber.
  if (found == list.end()) return;
  list.erase(found);
  --count_;
  if (list.empty()) by_workspace_.erase(it);
}

std::size_t EventHub::publish(const std::string& workspace_id, std::string_view origin) {
  // The copied pointers keep subscribers alive if they unsubscribe once the lock is released.
  std::vector<std::shared_ptr<Subscriber>> told;
  {
    std::lock_guard lock(mu_);
    auto it = by_workspace_.find(workspace_id);
    if (it == by_workspace_.end()) return 0;
    for (const auto& subscriber : it->second) {
      if (!origin.empty() && subscriber->client_instance_id == origin) continue;
      told.push_back(subscriber);
    }
  }
  for (const auto& subscriber : told) notify(subscriber);
  return told.size();
}

void EventHub::notify(const std::shared_ptr<Subscriber>& subscriber) {
  int state = subscriber->state.load();
  while (state != 2) {
    // A failed exchange reloads state and the loop tests it again; a successful one leaves the old
    // value in it. So 0 becomes 1 and starts the writer, 1 becomes 2 and starts nothing, and 2
    // needs no change because the pending message is yet to be sent.
    if (subscriber->state.compare_exchange_weak(state, state + 1)) {
      if (state == 0) asio::co_spawn(executor_, write_until_told(subscriber), asio::detached);
      return;
    }
  }
}

std::size_t EventHub::connections() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace kelmo::sync_server
