// kelmo-sync-server: configuration from the environment, logs on standard error, the ready line
// on standard output, and a clean stop on SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>
#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "kelmo/core/sync.h"
#include "log.h"
#include "server.h"
#include "server_config.h"
#include "sync_server_version.h"

namespace {

using namespace kelmo::sync_server;

void install_logging() {
  const char* no_color = std::getenv("NO_COLOR");
  const bool colours = no_color == nullptr || no_color[0] == '\0';
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      colours ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));
  auto logger = std::make_shared<spdlog::logger>(kLogTarget, sink);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  // SPDLOG_LEVEL ("debug", "kelmo_sync_server=debug", ...) overrides the level.
  spdlog::cfg::load_env_levels();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return 1;
}

int run() {
  // Blocked in every thread (they inherit the mask), taken by the waiting thread below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  install_logging();
  auto config = config_from_env([](const char* name) { return std::getenv(name); });
  if (!config) return fail(config.error().message);
  auto server = SyncServer::start(*config);
  if (!server) return fail(server.error().message);

  const std::string ready =
      nlohmann::ordered_json{{"type", "ready"}, {"url", (*server)->url()}}.dump();
  std::printf("%s\n", ready.c_str());
  std::fflush(stdout);
  logger().info("kelmo sync server listening url={} backend={} version={}", (*server)->url(),
                config->database_url ? "postgres" : "files", KELMO_SYNC_SERVER_VERSION);

  SyncServer* running = server->get();
  std::atomic<bool> finished{false};
  std::thread signals([running, stop_signals, &finished] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    if (finished) return;  // woken by ourselves at the end
    logger().info("shutdown requested signal={}", signal == SIGINT ? "SIGINT" : "SIGTERM");
    running->stop();
  });
  (*server)->run();
  // The server may also stop on its own; wake the waiting thread then.
  finished = true;
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  server->reset();
  logger().info("kelmo sync server stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-answer must not kill the server.
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("kelmo-sync-server %s (sync protocol %s)\n", KELMO_SYNC_SERVER_VERSION,
                  kelmo::kSyncProtocolVersion);
      return 0;
    }
    return fail("unknown argument \"" + arg + "\" (see --help)");
  }
  try {
    return run();
  } catch (const std::exception& error) {
    // Only the runtime's own construction throws (threads, descriptors).
    return fail(std::string("cannot start the server runtime: ") + error.what());
  }
}
