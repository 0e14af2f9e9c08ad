#include "kelmo/net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "kelmo/net/http_client.h"
#include "kelmo/net/websocket_client.h"
#include "test_support.h"

namespace kelmo::net {
namespace {

using namespace testing;
using Response = zuvo::Result<ClientResponse, NetError>;

// A server on 127.0.0.1 with two worker threads, stopped gracefully on destruction.
class RunningServer {
 public:
  RunningServer(HttpHandler handler, HttpServerOptions options = {})
      : pool_(2), server_(pool_.get_executor(), std::move(handler), std::move(options)) {
    // Port 0 lets the system choose a free port, and bind() returns the one it got, so tests do
    // not compete for a fixed number.
    auto port = server_.bind("127.0.0.1", 0);
    EXPECT_TRUE(port);
    port_ = port ? *port : 0;
    // The completion handler ignores the exception and fulfils served_ either way, so done()
    // becomes ready however serve() ends.
    asio::co_spawn(pool_, server_.serve(), [this](std::exception_ptr) { served_.set_value(); });
  }
  ~RunningServer() { stop(); }

  // Returns once serve() has returned.
  void stop() {
    // The destructor calls stop() as well, so a test may call it earlier and the second call does
    // nothing.
    if (stopped_) return;
    stopped_ = true;
    // A test may already have called shutdown() through server(), so the server has to accept a
    // second call.
    server_.shutdown();
    // wait_for() does not consume the future, so this works even if a test has waited on done()
    // before.
    EXPECT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Joined here, while the members still exist, because coroutines on the pool use server_ and
    // served_.
    pool_.join();
  }
  std::future<void>& done() { return done_; }
  HttpServer& server() { return server_; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path = "/") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Declared before server_, which runs on its executor: the pool is built first and destroyed
  // last.
  asio::thread_pool pool_;
  HttpServer server_;
  uint16_t port_ = 0;
  std::promise<void> served_;
  // Its initializer calls served_.get_future(), so served_ has to be declared first.
  std::future<void> done_ = served_.get_future();
  bool stopped_ = false;
};

// The answer's body is method, target and request body joined by spaces, so a GET without a body
// gives "GET /b " with a space at the end. The two headers make visible what the server recorded
// about the request.
HttpHandler echo_handler() {
  return [](HttpRequest request) -> asio::awaitable<HttpResponse> {
    auto response =
        HttpResponse::text(200, request.method + " " + request.target + " " + request.body);
    response.headers.emplace_back("x-too-large", request.body_too_large ? "yes" : "no");
    response.headers.emplace_back("x-remote-ip", request.remote_ip);
    co_return response;
  };
}

// A raw client connection for what a well-behaved client would never send.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the server closes the connection.
  std::string read_to_end() {
    std::string out;
    boost::system::error_code ec;
    // The error is ignored because the server's close is the expected end; what was read before it
    // stays in out. The call blocks for as long as the server keeps the connection open.
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }
  // Reads until `marker` has been seen (or the connection ends).
  std::string read_until(const std::string& marker) {
    std::string out;
    boost::system::error_code ec;
    // The read can take in bytes beyond the marker. They are returned here with the rest, and a
    // later read will not see them.
    asio::read_until(socket_, asio::dynamic_buffer(out), marker, ec);
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Each call has its own client and therefore a new connection, which the per-address limit and the
// check after shutdown depend on.
std::optional<Response> fetch(const ClientRequest& request, std::shared_ptr<TlsContext> tls = {}) {
  return run_client<Response>([&](asio::any_io_executor executor) -> asio::awaitable<Response> {
    HttpClient client(executor, tls);
    co_return co_await client.send(request);
  });
}

TEST(HttpServer, ServesKeptAliveConnectionsWithinTheLimits) {
  HttpServerOptions options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 100;
  RunningServer server(echo_handler(), options);

  RawClient client(server.port());
  client.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  // The marker is the end of the echoed answer, so nothing of it is left over to be mistaken for
  // the second one.
  auto first = client.read_until("POST /a abc");
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
  EXPECT_NE(first.find("x-remote-ip: 127.0.0.1"), std::string::npos) << first;
  // Connection: close makes the server hang up after its answer, which is what ends read_to_end().
  client.send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto second = client.read_to_end();
  EXPECT_NE(second.find("GET /b "), std::string::npos) << second;

  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // The chunk size 65 is hexadecimal for 101, one byte over the limit of 100, just like the
  // declared length. The header of 2000 characters passes the 1024 allowed for the head, and "Host
  // x" is malformed for want of a colon.
  const Case cases[] = {
      // Judged from the declared length: the body is never sent, the answer comes at once.
      {"declared length over the limit",
       "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked body over the limit",
       "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" +
           std::string(101, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"malformed head", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(server.port());
    raw.send(c.request);
    auto answer = raw.read_to_end();  // the server closes after these
    // With position 0, rfind() can match at the very start alone, so this tests for a prefix.
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
  }
}

TEST(HttpServer, PassesOversizedRequestsToAHandlerThatAsks) {
  HttpServerOptions options;
  options.max_body_bytes = 10;
  options.pass_oversized_to_handler = true;
  RunningServer server(echo_handler(), options);
  RawClient raw(server.port());
  // One byte over the limit, and the body is never sent. The handler still runs, with
  // body_too_large set, and its 200 goes out in place of the 413. The server closes afterwards, or
  // read_to_end() would not return.
  raw.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");
  auto answer = raw.read_to_end();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("x-too-large: yes"), std::string::npos) << answer;
}

TEST(HttpServer, DisconnectsSlowAndIdleClients) {
  HttpServerOptions options;
  // Both limits are short because each read_to_end() below blocks until the server gives up on the
  // connection.
  options.head_timeout = std::chrono::milliseconds(300);
  options.idle_timeout = std::chrono::milliseconds(300);
  RunningServer server(echo_handler(), options);

  // A head that never ends, a connection that never starts one, and one that goes quiet after
  // its first request are all closed by the server.
  RawClient slow(server.port());
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
  // An unfinished head is dropped without any answer, not even an error status.
  EXPECT_EQ(slow.read_to_end(), "");

  RawClient silent(server.port());
  EXPECT_EQ(silent.read_to_end(), "");

  RawClient idle(server.port());
  idle.send("GET /once HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = idle.read_to_end();
  EXPECT_NE(answer.find("GET /once"), std::string::npos) << answer;
}

TEST(HttpServer, LimitsConnectionsPerAddress) {
  HttpServerOptions options;
  options.max_connections_per_ip = 2;
  RunningServer server(echo_handler(), options);
  {
    RawClient first(server.port());
    RawClient second(server.port());
    // Both held open and answered, so the server has counted them.
    first.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
    second.send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(first.read_until("GET /1").find("200 OK"), std::string::npos);
    EXPECT_NE(second.read_until("GET /2").find("200 OK"), std::string::npos);

    RawClient third(server.port());
    third.send("GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
    // The connection over the limit is told why and then closed, rather than dropped in silence or
    // left waiting for a free place.
    auto refused = third.read_to_end();
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << refused;
    EXPECT_NE(refused.find("too many connections"), std::string::npos);
  }
  // Once those are gone the address is served again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The server notices the closed sockets in its own time, so this tries up to 50 times with 20
    // ms between. A refusal is a complete 503 response, so the assertion holds for it too and the
    // loop goes on.
    auto response = fetch({"GET", server.url("http", "/again")});
    ASSERT_TRUE(response.has_value() && *response);
    if ((*response)->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asks once more, so the test fails if the loop ran out of attempts.
  auto response = fetch({"GET", server.url("http", "/again")});
  ASSERT_TRUE(response.has_value() && *response);
  EXPECT_EQ((*response)->status, 200u);
}

TEST(HttpServer, HeadFilterAnswersBeforeTheBody) {
  std::atomic<int> handled{0};
  HttpServerOptions options;
  // A response returned here is the final answer and the handler is not called; nullopt lets the
  // request go on to the handler.
  options.head_filter = [](const HttpRequest& head) -> std::optional<HttpResponse> {
    if (head.header("host") != "good") return HttpResponse::text(421, "wrong host");
    return std::nullopt;
  };
  RunningServer server(
      [&](HttpRequest request) -> asio::awaitable<HttpResponse> {
        ++handled;
        co_return HttpResponse::text(200, "handled");
      },
      options);
  RawClient raw(server.port());
  // The body is announced but never sent: only a head filter can answer this.
  raw.send("POST / HTTP/1.1\r\nHost: bad\r\nContent-Length: 5\r\n\r\n");
  auto answer = raw.read_to_end();
  EXPECT_EQ(answer.rfind("HTTP/1.1 421 ", 0), 0u) << answer;
  EXPECT_EQ(handled.load(), 0);
}

// An upgrade handler that accepts "kelmo-v2" with the right token and echoes every text.
HttpServerOptions echo_upgrades() {
  HttpServerOptions options;
  options.upgrade_handler = [](HttpRequest head) -> asio::awaitable<UpgradeDecision> {
    if (head.header("x-token") != "yes") {
      co_return UpgradeDecision::refuse(HttpResponse::text(401, "no"));
    }
    co_return UpgradeDecision::accept(
        "kelmo-v2", [](std::shared_ptr<WebSocketServerConnection> ws) -> asio::awaitable<void> {
          // The ping goes out before any text. The first read() in ws_exchange() still has to
          // return the echo, so the client must deal with pings without handing them to its
          // caller.
          auto pinged = co_await ws->ping("are you there");
          EXPECT_TRUE(pinged);
          while (true) {
            auto message = co_await ws->read();
            // A failed read ends the session just as the client's close does; otherwise the loop
            // would spin on a dead connection.
            if (!message || message->kind == WsMessage::kClose) co_return;
            auto written =
                co_await ws->write_text("echo:" + message->payload + " from " + ws->head().target);
            if (!written) co_return;
          }
        });
  };
  return options;
}

// Folds the outcome into one string that a test can compare in one step: protocol and reply on
// success, "error: " and the message on a failure, or "did not finish" if run_client gave no
// result.
std::string ws_exchange(const std::string& url, const std::string& token,
                        std::shared_ptr<TlsContext> tls = {}) {
  auto result =
      run_client<std::string>([&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
        std::vector<Header> headers{Header("x-token", token)};
        std::vector<std::string> offered{"kelmo-v2"};
        WsConnectOptions options;
        options.tls = tls;
        auto connected = co_await ws_connect(executor, url, headers, offered, nullptr, options);
        if (!connected) co_return "error: " + connected.error().message;
        auto& connection = **connected;
        auto written = co_await connection.write_text("hi");
        if (!written) co_return "error: " + written.error().message;
        auto reply = co_await connection.read();
        if (!reply) co_return "error: " + reply.error().message;
        co_return connection.selected_protocol() + " " + reply->payload;
      });
  return result.value_or("did not finish");
}

TEST(HttpServer, AcceptsOrRefusesWebSocketUpgrades) {
  RunningServer server(echo_handler(), echo_upgrades());
  EXPECT_EQ(ws_exchange(server.url("ws", "/events"), "yes"), "kelmo-v2 echo:hi from /events");
  EXPECT_EQ(ws_exchange(server.url("ws", "/events"), "no"),
            "error: websocket handshake refused: HTTP 401 Unauthorized");
  // Plain requests still reach the handler.
  auto response = fetch({"GET", server.url("http", "/plain")});
  ASSERT_TRUE(response.has_value() && *response);
  EXPECT_EQ((*response)->body, "GET /plain ");
}

// Fan-out writes come from other tasks on other threads while the session reads: each message
// must arrive whole, and each writer's messages in its order.
TEST(HttpServer, WebSocketWritesFromManyThreadsArriveWhole) {
  constexpr int kWriters = 4;
  constexpr int kMessages = 50;
  // A pool apart from the server's, with a thread for each writer, so that writes really overlap
  // with each other and with the session's read.
  asio::thread_pool writers(kWriters);
  HttpServerOptions options;
  options.upgrade_handler = [&](HttpRequest head) -> asio::awaitable<UpgradeDecision> {
    co_return UpgradeDecision::accept(
        "", [&](std::shared_ptr<WebSocketServerConnection> ws) -> asio::awaitable<void> {
          std::atomic<int> running{kWriters};
          for (int writer = 0; writer < kWriters; ++writer) {
            // Each writer shares ownership of the connection but holds running by reference. That
            // counter lives in the session's frame, so the session must not return before it has
            // dropped to 0.
            asio::co_spawn(
                writers,
                [ws, writer, &running]() -> asio::awaitable<void> {
                  for (int i = 0; i < kMessages; ++i) {
                    // The padding is 1000 + i characters long, so the receiver can work out the
                    // right length from the index: message 7 carries 1007.
                    auto text = std::to_string(writer) + ":" + std::to_string(i) + ":" +
                                std::string(1000 + i, 'x');
                    // Waiting for each write before starting the next is what fixes the order
                    // within one writer. Messages of different writers may mix freely.
                    if (!co_await ws->write_text(std::move(text))) break;
                  }
                  // Reached after a failed write as well, or the session would wait for this
                  // writer forever.
                  --running;
                },
                asio::detached);
          }
          // Reading meanwhile; the client says when it has everything.
          auto message = co_await ws->read();
          EXPECT_TRUE(message);
          while (running.load() > 0) co_await sleep_for(std::chrono::milliseconds(5));
        });
  };
  RunningServer server(echo_handler(), options);

  auto received = run_client<std::vector<std::string>>(
      [&](asio::any_io_executor executor) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        // Nothing is offered, which goes with the empty protocol that the handler accepts.
        std::vector<std::string> offered;
        auto connected = co_await ws_connect(executor, server.url("ws"), {}, offered);
        if (!connected) co_return out;
        for (int i = 0; i < kWriters * kMessages; ++i) {
          auto message = co_await (*connected)->read();
          // Stopping early leaves out short of the 4 * 50 = 200 messages, which the size check
          // below reports.
          if (!message || message->kind != WsMessage::kText) break;
          out.push_back(message->payload);
        }
        (void)co_await (*connected)->write_text("done");
        co_return out;
      });
  ASSERT_TRUE(received.has_value());
  ASSERT_EQ(received->size(), static_cast<size_t>(kWriters * kMessages));
  // Holds the index expected next from each writer. The check below compares and advances it in
  // one step, so a lost, repeated or swapped message fails at once.
  std::vector<int> next(kWriters, 0);
  for (const auto& text : *received) {
    auto first = text.find(':');
    auto second = text.find(':', first + 1);
    int writer = std::stoi(text.substr(0, first));
    int index = std::stoi(text.substr(first + 1, second - first - 1));
    ASSERT_EQ(index, next[writer]++) << "writer " << writer;
    // Counts what follows the second colon. A whole message "2:7:" plus padding has 1011
    // characters with that colon at 3, and 1011 - 3 - 1 gives 1007.
    EXPECT_EQ(text.size() - second - 1, static_cast<size_t>(1000 + index));
  }
  writers.join();
}

TEST(HttpServer, ServesTlsWithItsCertificate) {
  TestPki pki;
  auto context = make_server_tls_context(pki.good_cert, pki.good_key);
  ASSERT_TRUE(context) << context.error().message;
  auto options = echo_upgrades();
  // The same options carry the upgrade handler, so one port serves both https and wss.
  options.tls = *context;
  RunningServer server(echo_handler(), options);

  auto trusting = make_client_tls_context({pki.ca_file});
  ASSERT_TRUE(trusting);
  auto response = fetch({"POST", server.url("https", "/secure"), {}, "body"}, *trusting);
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(*response) << response->error().message;
  EXPECT_EQ((*response)->body, "POST /secure body");
  EXPECT_EQ(ws_exchange(server.url("wss", "/events"), "yes", *trusting),
            "kelmo-v2 echo:hi from /events");

  // A plain client on the TLS port gets nothing it could take for an answer.
  RawClient raw(server.port());
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Whether the server sends a TLS alert or just closes is left open; what counts is that no HTTP
  // success comes back.
  EXPECT_EQ(raw.read_to_end().find("HTTP/1.1 200"), std::string::npos);

  auto missing = make_server_tls_context(pki.dir.string() + "/none.pem", pki.good_key);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("none.pem"), std::string::npos);
  // Both files can be read here. The failure is that the key does not belong to the certificate,
  // and the message has to name the key file.
  auto mismatched = make_server_tls_context(pki.good_cert, pki.other_key);
  ASSERT_FALSE(mismatched);
  EXPECT_NE(mismatched.error().message.find(pki.other_key), std::string::npos)
      << mismatched.error().message;
}

// Three connections are open when shutdown() is called, and each ends in its own way: the idle one
// is closed without another byte, the WebSocket gets a close message with a reason, and the
// running request still gets its answer.
TEST(HttpServer, ShutdownFinishesRequestsAndClosesTheRest) {
  std::promise<void> entered;
  auto options = echo_upgrades();
  RunningServer server(
      [&](HttpRequest request) -> asio::awaitable<HttpResponse> {
        if (request.target == "/slow") {
          // A promise can be fulfilled just once, so no more than one request may go to /slow.
          entered.set_value();
          // Keeps the request in progress while the test thread calls shutdown().
          co_await sleep_for(std::chrono::milliseconds(300));
        }
        co_return HttpResponse::text(200, "done " + request.target);
      },
      options);

  // An idle kept-alive connection, a WebSocket session and a request in progress.
  RawClient idle(server.port());
  idle.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.read_until("done /first").find("200 OK"), std::string::npos);

  std::promise<std::string> ws_end;
  std::promise<void> ws_ready;
  std::thread ws_thread([&] {
    auto end = run_client<std::string>(
        [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
          std::vector<Header> headers{Header("x-token", "yes")};
          std::vector<std::string> offered{"kelmo-v2"};
          auto connected = co_await ws_connect(executor, server.url("ws"), headers, offered);
          // Fulfilled before the check for failure, so a refused connection cannot leave the test
          // waiting for ws_ready.
          ws_ready.set_value();
          if (!connected) co_return "error: " + connected.error().message;
          // This client sends no message, so the read stays pending until the server closes the
          // session.
          auto message = co_await (*connected)->read();
          if (!message) co_return "error: " + message.error().message;
          co_return message->kind == WsMessage::kClose ? "close " + message->payload : "message";
        });
    ws_end.set_value(end.value_or("did not finish"));
  });
  ws_ready.get_future().wait();

  std::promise<std::optional<Response>> slow_answer;
  // fetch() blocks until the answer is there, so it needs its own thread while this one shuts the
  // server down.
  std::thread slow_thread([&] {
    slow_answer.set_value(fetch({"GET", server.url("http", "/slow")}));
  });
  // From here on the request is known to be inside the handler; an earlier shutdown could turn it
  // away instead of letting it finish.
  entered.get_future().wait();

  // Called on the server itself because stop() would also wait for serve() to return, before the
  // clients could be checked.
  server.server().shutdown();
  auto slow = slow_answer.get_future().get();
  slow_thread.join();
  ASSERT_TRUE(slow.has_value() && *slow) << "the request in progress was cut";
  EXPECT_EQ((*slow)->body, "done /slow");
  // The first answer was already consumed above, so an empty result means a close with nothing
  // sent before it.
  EXPECT_EQ(idle.read_to_end(), "");
  auto ws = ws_end.get_future().get();
  ws_thread.join();
  EXPECT_EQ(ws, "close server shutting down");
  // serve() has to return by itself once the last connection is over, without help from stop().
  EXPECT_EQ(server.done().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Nothing is accepted any more.
  auto late = fetch({"GET", server.url("http", "/late")});
  // The exchange must finish and fail: a connection left hanging would give an empty optional
  // instead.
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(*late);
}

}  // namespace
}  // namespace kelmo::net
