#pragma once
// The host message channel: one compact JSON object per line on standard output. Any thread
// queues messages without waiting; one writer drains the queue in order.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelmo::bridge {

// Unbounded many-producer, one-consumer queue of ready-to-write lines.
class MessageQueue {
 public:
  // False when the queue is closed (the writer stopped or the process is shutting down).
  bool push(std::string line);
  // Blocks for the next line; nullopt once the queue is closed and drained.
  std::optional<std::string> pop();
  // Refuses further lines; lines already queued are still delivered.
  void close();
  // Refuses further lines and discards the queued ones (the writer cannot write any more).
  void abandon();
  bool closed() const;

  void mark_writer_finished();
  // True when the writer finished within the timeout.
  bool wait_writer_finished(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool writer_finished_ = false;
};

// The two message shapes, serialised as one line each (with the trailing line feed). The
// envelope keeps its key order ("type" first); the payload is written as given. nullopt when the
// payload cannot be serialised (for example a string that is not UTF-8).
std::string ready_message_line(const std::string& url);
std::optional<std::string> event_message_line(const std::string& name,
                                              const nlohmann::json& payload);

// The sending end handed to every part of the bridge; cheap to copy.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<MessageQueue> queue) : queue_(std::move(queue)) {}

  bool send_ready(const std::string& url) const;
  // Never blocks, never fails visibly: an unserialisable payload is logged and dropped, and a
  // stopped writer drops the message silently.
  void emit_event(const std::string& name, const nlohmann::json& payload) const;

  const std::shared_ptr<MessageQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<MessageQueue> queue_;
};

// Starts the detached writer thread on `fd`. It writes each line whole, stops at the first
// failed write (abandoning the queue) and marks itself finished when the queue is drained.
void start_message_writer(std::shared_ptr<MessageQueue> queue, int fd);

}  // namespace kelmo::bridge
