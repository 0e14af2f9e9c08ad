#pragma once
// Loopback servers and a throw-away certificate authority for the network tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kelmo::net::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A CA and two server certificates, made with the openssl tool in a temporary folder that is
// removed with the object: `good` names localhost and 127.0.0.1, `other` only other.example.
struct TestPki {
  TestPki();
  ~TestPki();
  std::filesystem::path dir;
  std::string ca_file;
  std::string good_cert, good_key;
  std::string other_cert, other_key;
};

// A server on 127.0.0.1 with its own io_context thread; each accepted connection runs
// `on_connection` as its own coroutine. Stopping (or destroying) ends every connection.
class TestServer {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
  explicit TestServer(Handler on_connection);
  ~TestServer();
  uint16_t port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path = "/",
                  const std::string& host = "127.0.0.1") const;
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A server-side TLS context over the given PEM files, for test servers.
std::shared_ptr<asio::ssl::context> server_tls(const std::string& cert, const std::string& key);

// Waits until the coroutine is done; fails the test after `limit`.
template <class T>
std::optional<T> run_client(std::function<asio::awaitable<T>(asio::any_io_executor)> body,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await body(io.get_executor())); },
      asio::detached);
  io.run_for(limit);
  return out;
}

// Sleeps without blocking the io_context.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay);

}  // namespace kelmo::net::testing
