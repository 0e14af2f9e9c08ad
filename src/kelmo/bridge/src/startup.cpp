#include "kelmo/bridge/startup.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "kelmo/bridge/app_state.h"
#include "kelmo/bridge/cache_watcher.h"
#include "kelmo/bridge/host_channel.h"
#include "kelmo/bridge/http_server.h"
#include "kelmo/bridge/logging.h"
#include "kelmo/bridge/router.h"
#include "kelmo/bridge/shutdown.h"
#include "kelmo/bridge/sync_exchange.h"
#include "kelmo/core/config.h"
#include "kelmo/core/workspace.h"
#include "kelmo/model/unicode.h"

namespace kelmo::bridge {

namespace asio = boost::asio;

namespace {

// How long an orderly exit waits for queued host messages to reach standard output.
constexpr auto kWriterDrainTimeout = std::chrono::seconds(2);

const char* unicode_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && is_valid_utf8(value) ? value : nullptr;
}

std::string os_error_text(const std::error_code& code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace

std::string startup_failure_report(const StartupError& error) {
  std::string report = format_error_report(error.message, error.causes);
  if (!error.concerning.empty()) report += "\nConcerning: " + error.concerning;
  return report;
}

zuvo::Result<SocketAddress, StartupError> bind_address_from_env() {
  const char* text = unicode_env("KELMO_BRIDGE_BIND");
  if (text == nullptr) text = unicode_env("KELMO_DEV_BRIDGE_BIND");
  if (text == nullptr) text = kDefaultBind;
  auto address = SocketAddress::parse(text);
  if (!address) {
    const bool main_variable = unicode_env("KELMO_BRIDGE_BIND") != nullptr;
    return StartupError{
        "KELMO_BRIDGE_BIND must be a socket address",
        {"invalid socket address syntax"},
        std::string(main_variable ? "KELMO_BRIDGE_BIND" : "KELMO_DEV_BRIDGE_BIND") + "=" + text};
  }
  return *address;
}

std::optional<std::string> token_from_env() {
  const char* raw = std::getenv("KELMO_BRIDGE_TOKEN");
  if (raw == nullptr) return std::nullopt;
  // A token that is not UTF-8 is still a token (trimmed of the white space around it): ignoring
  // it would leave the API open although the host asked for a password.
  std::string trimmed(trim_whitespace(raw));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

zuvo::Result<void, StartupError> check_exposure(const SocketAddress& address, bool has_token) {
  if (!has_token && !address.ip.is_loopback()) {
    return StartupError{"KELMO_BRIDGE_TOKEN is required when binding outside loopback",
                        {},
                        "address " + address.to_string()};
  }
  return {};
}

zuvo::Result<void, StartupError> run_bridge() {
  install_logging();

  auto address = bind_address_from_env();
  if (!address) return address.error();
  std::optional<std::string> token = token_from_env();
  auto exposure = check_exposure(*address, token.has_value());
  if (!exposure) return exposure.error();

  auto config = KelmoConfig::from_env();
  if (!config) {
    std::string concerning;
    if (const char* home = std::getenv("KELMO_HOME"); home != nullptr) {
      concerning = "data directory " + std::string(home);
    } else if (auto dir = default_data_dir()) {
      concerning = "data directory " + dir->string();
    } else {
      concerning = "variables KELMO_HOME, XDG_DATA_HOME and HOME";
    }
    return StartupError{config.error().message(), config.error().causes(), concerning};
  }
  std::filesystem::path cache_path = config->workspace_path;
  auto opened = KelmoWorkspace::open(std::move(*config));
  if (!opened) {
    return StartupError{"failed to open shared Kelmo workspace", opened.error().chain(),
                        "workspace file " + cache_path.string()};
  }

  auto queue = std::make_shared<MessageQueue>();
  start_message_writer(queue, STDOUT_FILENO);

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  install_http_client(io.get_executor());

  AppState state;
  state.runtime.executor = io.get_executor();
  state.runtime.cache_path = cache_path;
  state.runtime.workspace = std::make_shared<AsyncGuarded<KelmoWorkspace>>(std::move(*opened));
  state.runtime.sync_lock = std::make_shared<FairAsyncMutex>();
  state.runtime.events = EventSender(queue);
  state.runtime.last_internal_write = std::make_shared<InternalWriteSlot>();
  state.sync_events = std::make_shared<AsyncGuarded<SyncEventsManager>>();
  if (token) state.token = std::make_shared<const std::string>(std::move(*token));
  bool authenticated = state.token != nullptr;

  auto router = std::make_shared<Router>(state);
  HeadFilter host_filter;
  if (address->ip.is_loopback()) host_filter = refuse_foreign_host;
  HttpServer server(
      io, [router](HttpRequest request) { return router->handle(std::move(request)); },
      std::move(host_filter));

  auto bound = server.bind(*address);
  if (!bound) {
    return StartupError{os_error_text(bound.error()), {}, "address " + address->to_string()};
  }
  std::string local_addr = bound->to_string();
  if (!state.runtime.events.send_ready("http://" + local_addr)) {
    return StartupError{"bridge stdout writer stopped before startup", {}, "standard output"};
  }
  log::bridge()->info("kelmo bridge listening local_addr={} authenticated={}", local_addr,
                      authenticated);

  start_local_cache_watcher(state.runtime, cache_path, state.runtime.last_internal_write);

  bool watch_stdin = exit_on_stdin_close();
  auto work = asio::make_work_guard(io);
  {
    // Requests waiting on a sync server end at once, so that a server that never answers
    // cannot hold the shutdown back.
    ShutdownWatch shutdown(io, watch_stdin, [&server] {
      server.shutdown();
      http_client().cancel_all();
    });
    asio::co_spawn(io, server.serve(), [&io, &work](std::exception_ptr error) {
      if (error) log::bridge()->error("http server stopped unexpectedly");
      work.reset();
      io.stop();
    });
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& worker : workers) worker.join();
  }
  log::bridge()->info("kelmo bridge stopped");

  // Let the host see every message queued before the stop.
  queue->close();
  queue->wait_writer_finished(kWriterDrainTimeout);
  return {};
}

}  // namespace kelmo::bridge
