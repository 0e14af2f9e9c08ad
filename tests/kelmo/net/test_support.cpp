#include "test_support.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace kelmo::net::testing {

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

void make_server_cert(const std::filesystem::path& dir, const std::string& name,
                      const std::string& san) {
  auto d = dir.string();
  std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n"
                                       << "extendedKeyUsage=serverAuth\n";
  run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/" + name + ".key -subj /CN=" + name +
      " -out " + d + "/" + name + ".csr");
  run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/" + name + ".ext -out " + d + "/" + name +
      ".pem");
}

}  // namespace

TestPki::TestPki() {
  std::random_device random;
  dir = std::filesystem::temp_directory_path() / ("kelmo-net-pki-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  auto d = dir.string();
  run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
      "/ca.pem -days 2 -subj /CN=kelmo-test-ca");
  make_server_cert(dir, "good", "DNS:localhost,IP:127.0.0.1");
  make_server_cert(dir, "other", "DNS:other.example");
  ca_file = d + "/ca.pem";
  good_cert = d + "/good.pem";
  good_key = d + "/good.key";
  other_cert = d + "/other.pem";
  other_key = d + "/other.key";
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TestServer::TestServer(Handler on_connection) : acceptor_(io_) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this, on_connection]() -> asio::awaitable<void> {
        while (true) {
          auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
          asio::co_spawn(io_, on_connection(std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] {
    try {
      io_.run();
    } catch (...) {
    }
  });
}

TestServer::~TestServer() {
  io_.stop();
  thread_.join();
}

std::string TestServer::url(const std::string& scheme, const std::string& path,
                            const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(port_) + path;
}

std::shared_ptr<asio::ssl::context> server_tls(const std::string& cert, const std::string& key) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain_file(cert);
  context->use_private_key_file(key, asio::ssl::context::pem);
  return context;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kelmo::net::testing
