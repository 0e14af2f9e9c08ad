#pragma once
// The sync server assembled: the store the configuration names, the exchange service, the HTTP
// server with its routes and event hub, and the threads that run them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server_config.h"
#include "zuvo/common/result.h"

namespace kelmo::sync_server {

struct ServerTuning {
  std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
  // Exchanges wait for their flush on these threads, so that pushes arriving together share
  // one; more than the clients that push at once gains nothing.
  std::size_t exchange_threads = 32;
  std::chrono::milliseconds unload_interval = std::chrono::seconds(5);
  // A connection must send a whole request head within this time (slow clients hold a
  // connection slot otherwise).
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
};

class SyncServer {
 public:
  // Opens the store and binds; failures say what is wrong in one line.
  static zuvo::Result<std::unique_ptr<SyncServer>, ConfigError> start(const ServerConfig& config,
                                                                      ServerTuning tuning = {});
  ~SyncServer();
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  // "http://IP:PORT" or "https://IP:PORT", with the bound port.
  const std::string& url() const;

  // Serves until stop(); answers what is in flight, then returns.
  void run();
  // Thread-safe; idempotent.
  void stop();

 private:
  struct Impl;
  explicit SyncServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmo::sync_server
