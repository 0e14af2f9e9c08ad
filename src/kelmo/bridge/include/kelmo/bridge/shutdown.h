#pragma once
// When the bridge should stop: SIGINT or SIGTERM, or (when the host asks for it with
// KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE) the end of standard input.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace kelmo::bridge {

// On for "1", "true", "yes" or "on" in any ASCII letter case, untrimmed; off otherwise.
bool parse_exit_on_stdin_close(const char* value);
// Reads KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE.
bool exit_on_stdin_close();

// Runs `on_shutdown` once, on the first of: SIGINT, SIGTERM, or (when `watch_stdin`) end of
// standard input or a failed read from it. A signal handler that cannot be installed counts as
// the signal having arrived. Destroying the watch disarms it.
class ShutdownWatch {
 public:
  ShutdownWatch(boost::asio::io_context& io, bool watch_stdin, std::function<void()> on_shutdown);
  ~ShutdownWatch();
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

 private:
  struct Trigger;
  struct Signals;
  // Shared with the stdin reader thread, which may outlive the watch and the runtime.
  std::shared_ptr<Trigger> trigger_;
  std::unique_ptr<Signals> signals_;
};

}  // namespace kelmo::bridge
