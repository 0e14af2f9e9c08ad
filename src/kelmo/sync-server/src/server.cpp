/*
 * Assembles the sync server and runs it. start() builds the parts in the order they depend on each
 * other, from TLS and store up to the bound HTTP server, and gives up at the first failure. run()
 * then drives one io_context from several threads, while blocking work goes to a separate pool,
 * and it returns once serving has ended and both are drained. stop() only posts a request to the
 * control strand, which guards the state that shutdown shares with the unload timer.
 */
#include "server.h"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

#include "event_hub.h"
#include "kelmo/net/http_server.h"
#include "kelmo/net/tls.h"
#include "kelmo/sync_server/file_store.h"
#include "kelmo/sync_server/postgres_store.h"
#include "kelmo/sync_server/sync_service.h"
#include "log.h"
#include "routes.h"

namespace kelmo::sync_server {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Clients send nothing on the event stream; a large message is a misbehaving one.
constexpr std::size_t kMaxEventStreamMessage = 64 * 1024;

// The processors this process may run on (taskset narrows them).
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity call fails, the hardware count is used instead; that may be 0 when unknown,
  // hence the minimum of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

StoreResult<std::shared_ptr<WorkspaceStore>> open_store(const ServerConfig& config) {
  // A database URL wins even when a data directory is configured as well.
  if (config.database_url) {
    PostgresStoreOptions options;
    options.conninfo = *config.database_url;
    return open_postgres_store(std::move(options));
  }
  return open_file_store(config.data_dir);
}

}  // namespace

// Members are destroyed in reverse order, so `io` and `exchanges` must stay first: the strand,
// timer and HTTP server work on `io`, and the routes keep a reference to the pool.
struct SyncServer::Impl {
  Impl(unsigned threads, std::size_t exchange_threads)
      : io(static_cast<int>(threads)),
        exchanges(exchange_threads),
        control(asio::make_strand(io)),
        unload_timer(control) {}

  asio::io_context io;
  asio::thread_pool exchanges;
  // The unload timer and `stopping` are touched only on this strand.
  asio::strand<asio::io_context::executor_type> control;
  asio::steady_timer unload_timer;
  std::shared_ptr<WorkspaceStore> store;
  std::shared_ptr<SyncService> service;
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<Routes> routes;
  std::unique_ptr<net::HttpServer> http;
  std::string url;
  ServerTuning tuning;
  unsigned threads = 1;
  bool stopping = false;

  // Must run on the control strand. Each expiry hands the unloading to the exchange pool, so it
  // does not hold up an I/O thread, and rearms at once without waiting for it to finish.
  void schedule_unload() {
    unload_timer.expires_after(tuning.unload_interval);
    unload_timer.async_wait([this](const boost::system::error_code& ec) {
      // Cancelling cannot recall a wait that has already expired and is queued, so the flag is
      // needed too. Rearming after a stop would keep io.run() from returning.
      if (ec || stopping) return;
      asio::post(exchanges, [service = service] {
        if (std::size_t n = service->unload_idle(); n > 0)
          logger().debug("unloaded idle workspaces count={}", n);
      });
      schedule_unload();
    });
  }
};

zuvo::Result<std::unique_ptr<SyncServer>, ConfigError> SyncServer::start(const ServerConfig& config,
                                                                         ServerTuning tuning) {
  // Even on a single processor there are two I/O threads.
  const unsigned threads = std::max(2u, usable_cpus());
  auto impl = std::make_unique<Impl>(threads, tuning.exchange_threads);
  impl->tuning = tuning;
  impl->threads = threads;

  std::shared_ptr<net::TlsContext> tls;
  if (config.tls_cert) {
    // The key is dereferenced unchecked because config_from_env() accepts certificate and key only
    // together.
    auto made = net::make_server_tls_context(*config.tls_cert, *config.tls_key);
    if (!made) {
      return ConfigError{"KELMO_SYNC_TLS_CERT/KELMO_SYNC_TLS_KEY (" + *config.tls_cert + ", " +
                         *config.tls_key + "): " + made.error().message};
    }
    tls = std::move(*made);
  }

  auto store = open_store(config);
  if (!store) {
    if (config.database_url)
      return ConfigError{"cannot use the PostgreSQL database of KELMO_SYNC_DATABASE_URL: " +
                         store.error().message};
    return ConfigError{"cannot open the data directory " + config.data_dir.string() +
                       " (KELMO_SYNC_DATA_DIR): " + store.error().message};
  }
  impl->store = std::move(*store);
  SyncServiceOptions service_options;
  // The same limit applies to the HTTP body below, so the two agree on the largest request.
  service_options.max_payload_bytes = config.max_body;
  impl->service = std::make_shared<SyncService>(impl->store, service_options);
  impl->hub = std::make_shared<EventHub>(impl->io.get_executor());
  // The empty origin means that no client instance is named as the source. The callback holds only
  // the hub, and the destructor removes it.
  impl->service->on_remote_change(
      [hub = impl->hub](const std::string& workspace_id) { hub->publish(workspace_id, {}); });

  RouteOptions route_options;
  route_options.password = config.password;
  route_options.ping_interval = tuning.ping_interval;
  impl->routes =
      std::make_shared<Routes>(impl->service, impl->hub, impl->exchanges, std::move(route_options));

  net::HttpServerOptions options;
  options.max_header_bytes = kMaxHeaderBytes;
  options.max_body_bytes = config.max_body;
  options.head_timeout = tuning.head_timeout;
  options.max_connections_per_ip = config.max_connections_per_ip;
  options.tls = tls;
  options.upgrade_handler = [routes = impl->routes](net::HttpRequest head) {
    return routes->upgrade(std::move(head));
  };
  options.max_websocket_message_bytes = kMaxEventStreamMessage;
  // Two pings unanswered, then the connection goes.
  options.websocket_idle_timeout = tuning.ping_interval * 5 / 2;
  options.logger = spdlog::get(kLogTarget);
  impl->http = std::make_unique<net::HttpServer>(
      impl->io.get_executor(),
      [routes = impl->routes](net::HttpRequest request) {
        return routes->handle(std::move(request));
      },
      std::move(options));
  // Binding happens here and not in run(), so an occupied port is reported by start(). The result
  // is the actual port, which matters when the configured one is 0 and the system picks it.
  auto port = impl->http->bind(config.bind_ip, config.port);
  if (!port) {
    return ConfigError{"cannot listen on " + url_authority(config.bind_ip, config.port) +
                       " (KELMO_SYNC_BIND): " + port.error().message()};
  }
  impl->url = std::string(tls ? "https://" : "http://") + url_authority(config.bind_ip, *port);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<SyncServer>(new SyncServer(std::move(impl)));
}

SyncServer::SyncServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Also covers a server that was started but never run. After run() the pool is already joined and
// joining again returns at once.
SyncServer::~SyncServer() {
  if (!impl_) return;
  impl_->service->on_remote_change(nullptr);
  impl_->exchanges.join();
}

const std::string& SyncServer::url() const { return impl_->url; }

void SyncServer::run() {
  Impl& impl = *impl_;
  // Keeps the I/O threads running while nothing is pending. The handlers below may refer to this
  // local because run() cannot return before the guard is reset and the threads are done.
  auto work = asio::make_work_guard(impl.io);
  asio::co_spawn(impl.io, impl.http->serve(), [&impl, &work](std::exception_ptr error) {
    if (error) logger().error("http server stopped unexpectedly");
    asio::post(impl.control, [&impl, &work] {
      // Repeats what stop() does because serving can also end by itself with an error; the timer
      // would otherwise keep the io_context busy.
      impl.stopping = true;
      impl.unload_timer.cancel();
      work.reset();
    });
  });
  asio::post(impl.control, [&impl] { impl.schedule_unload(); });
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread is the first worker: with 4 threads, 3 are started
  // here.
  for (unsigned i = 1; i < impl.threads; ++i) workers.emplace_back([&impl] { impl.io.run(); });
  impl.io.run();
  for (auto& worker : workers) worker.join();
  // Every session has ended, so no exchange is left waiting; what the pool still runs (an
  // idle unload) finishes here.
  impl.exchanges.join();
}

// Returns without waiting; run() returns later, when serving has ended. The posted handler uses a
// plain pointer, so the server must stay alive until then.
void SyncServer::stop() {
  asio::post(impl_->control, [impl = impl_.get()] {
    impl->stopping = true;
    impl->unload_timer.cancel();
    impl->http->shutdown();
  });
}

}  // namespace kelmo::sync_server
