#include "kelmo/bridge/shutdown.h"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "kelmo/bridge/logging.h"

namespace kelmo::bridge {

namespace asio = boost::asio;

bool parse_exit_on_stdin_close(const char* value) {
  if (value == nullptr) return false;
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

bool exit_on_stdin_close() {
  return parse_exit_on_stdin_close(std::getenv("KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE"));
}

struct ShutdownWatch::Trigger {
  std::mutex mutex;
  std::function<void()> on_shutdown;

  // The callback runs under the lock, so disarming waits for a callback in progress and the
  // callback never outlives what it stops.
  void fire(const char* reason) {
    std::lock_guard lock(mutex);
    if (!on_shutdown) return;
    log::bridge()->info("shutdown requested reason={:?}", reason);
    std::exchange(on_shutdown, nullptr)();
  }
};

struct ShutdownWatch::Signals {
  explicit Signals(asio::io_context& io) : set(io) {}
  asio::signal_set set;
};

ShutdownWatch::ShutdownWatch(asio::io_context& io, bool watch_stdin,
                             std::function<void()> on_shutdown)
    : trigger_(std::make_shared<Trigger>()), signals_(std::make_unique<Signals>(io)) {
  trigger_->on_shutdown = std::move(on_shutdown);
  boost::system::error_code ec;
  signals_->set.add(SIGINT, ec);
  if (!ec) signals_->set.add(SIGTERM, ec);
  if (ec) {
    log::bridge()->warn("failed to install signal handler error={:?}", ec.message());
    trigger_->fire("signal handler unavailable");
  } else {
    signals_->set.async_wait(
        [trigger = trigger_](const boost::system::error_code& error, int signal) {
          if (error) return;  // cancelled when the watch goes away
          trigger->fire(signal == SIGINT ? "SIGINT" : "SIGTERM");
        });
  }
  if (watch_stdin) {
    // A blocking reader thread: standard input may be a pipe, a terminal or a file. It is never
    // joined; a read blocked at exit ends with the process.
    std::thread([trigger = trigger_] {
      char discard[4096];
      while (true) {
        ssize_t n = ::read(STDIN_FILENO, discard, sizeof discard);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      trigger->fire("stdin closed");
    }).detach();
  }
}

ShutdownWatch::~ShutdownWatch() {
  {
    std::lock_guard lock(trigger_->mutex);
    trigger_->on_shutdown = nullptr;
  }
  boost::system::error_code ignored;
  signals_->set.cancel(ignored);
}

}  // namespace kelmo::bridge
