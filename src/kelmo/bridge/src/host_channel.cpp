/*
 * Carries messages to the host as JSON lines. EventSender turns a ready notice or an event into
 * one line and pushes it onto a MessageQueue, and a detached writer thread pops the lines and
 * writes them to a file descriptor. The queue's mutex and single condition variable also carry the
 * end of the stream: after close() the writer drains what is left and then reports that it has
 * finished.
 */
#include "kelmo/bridge/host_channel.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kelmo/bridge/logging.h"

namespace kelmo::bridge {

bool MessageQueue::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    lines_.push_back(std::move(line));
  }
  changed_.notify_all();
  return true;
}

std::optional<std::string> MessageQueue::pop() {
  std::unique_lock lock(mutex_);
  // Closing does not discard queued lines: the wait also ends on closed_, but nullopt is returned
  // only once lines_ is empty.
  changed_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void MessageQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// Unlike close(), this drops the waiting lines, for when the descriptor no longer takes writes.
// Later pushes return false.
void MessageQueue::abandon() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    lines_.clear();
  }
  changed_.notify_all();
}

bool MessageQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void MessageQueue::mark_writer_finished() {
  {
    std::lock_guard lock(mutex_);
    writer_finished_ = true;
  }
  changed_.notify_all();
}

bool MessageQueue::wait_writer_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return writer_finished_; });
}

std::string ready_message_line(const std::string& url) {
  nlohmann::ordered_json message{{"type", "ready"}, {"url", url}};
  return message.dump() + "\n";
}

// The payload is spliced in as text: name "n" and payload {"a":1} become
// {"type":"event","name":"n","payload":{"a":1}}. dump() throws on invalid UTF-8, which gives
// nullopt here.
std::optional<std::string> event_message_line(const std::string& name,
                                              const nlohmann::json& payload) {
  try {
    nlohmann::ordered_json head{{"type", "event"}, {"name", name}};
    std::string line = head.dump();
    line.pop_back();  // reopen the object to append the payload after "name"
    line += ",\"payload\":";
    line += payload.dump();
    line += "}\n";
    return line;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool EventSender::send_ready(const std::string& url) const {
  return queue_ && queue_->push(ready_message_line(url));
}

void EventSender::emit_event(const std::string& name, const nlohmann::json& payload) const {
  auto line = event_message_line(name, payload);
  if (!line) {
    log::bridge()->warn("failed to serialize bridge event event={}", name);
    return;
  }
  if (queue_) queue_->push(std::move(*line));
}

namespace {

bool write_all(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    // write() may take only part of the bytes, so the loop goes on from the offset reached. An
    // interrupted call is repeated.
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void start_message_writer(std::shared_ptr<MessageQueue> queue, int fd) {
  // A plain thread with blocking writes: standard output may be a pipe, a terminal or a
  // regular file, and only the first two can be polled.
  std::thread([queue = std::move(queue), fd] {
    while (auto line = queue->pop()) {
      if (!write_all(fd, *line)) {
        queue->abandon();
        break;
      }
    }
    queue->mark_writer_finished();
  }).detach();
}

}  // namespace kelmo::bridge
