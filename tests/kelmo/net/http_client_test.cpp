/*
 * Drives HttpClient against small local servers and checks what a caller gets back. Most tests go
 * through send(), which runs one exchange with run_client: the outer optional is empty when the
 * exchange did not finish, and the inner Result holds either the response or a NetError, so tests
 * check the two layers in that order. The servers echo the request, send fixed bytes, close
 * without answering or stay silent. The HTTPS tests share one set of certificates, built once for
 * the suite.
 */
#include "kelmo/net/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <thread>

#include "test_support.h"

namespace kelmo::net {
namespace {

using namespace testing;
namespace beast = boost::beast;
namespace http = beast::http;
using Response = zuvo::Result<ClientResponse, NetError>;
// Makes an await yield its error code in a tuple instead of throwing, so a client that goes away
// ends the server coroutine quietly.
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

// Answers one request: 201 with the request's method, target, authorization header and a
// custom header echoed back, and its body as the body.
template <class Stream>
asio::awaitable<void> serve_echo(Stream& stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, n] = co_await http::async_read(stream, buffer, request, kNothrow);
  if (ec) co_return;
  http::response<http::string_body> response{http::status::created, 11};
  response.set("X-Echo-Method", request.method_string());
  response.set("X-Echo-Target", request.target());
  response.set("X-Echo-Auth", request[http::field::authorization]);
  response.set("X-Echo-Custom", request["x-custom"]);
  response.set("X-Echo-Host", request[http::field::host]);
  response.body() = request.body();
  // Derives Content-Length from the body, so it has to come after the body is set.
  response.prepare_payload();
  co_await http::async_write(stream, response, kNothrow);
}

// Reads one request, then sends the answer byte for byte without Beast's serializer, so an answer
// may carry an odd reason phrase or a body shorter than it declares.
asio::awaitable<void> serve_raw(tcp::socket socket, std::string answer) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, n] = co_await http::async_read(socket, buffer, request, kNothrow);
  if (ec) co_return;
  co_await asio::async_write(socket, asio::buffer(answer), kNothrow);
  // The close turns a body shorter than its Content-Length into a read error at the client; with
  // the connection left open the client would go on waiting for the rest.
  socket.close();
}

// The socket is a parameter, so it lives in the coroutine frame and the connection stays open,
// unread and unanswered, while the coroutine sleeps.
asio::awaitable<void> hang(tcp::socket socket) { co_await sleep_for(std::chrono::hours(1)); }

// Builds a new client for each exchange, so no connection carries over from one call to the next.
// No cancel token is passed, and a null tls is enough for http urls.
std::optional<Response> send(ClientRequest request, HttpClientOptions options = {},
                             std::shared_ptr<TlsContext> tls = nullptr) {
  return run_client<Response>([&](asio::any_io_executor executor) -> asio::awaitable<Response> {
    HttpClient client(executor, tls);
    co_return co_await client.send(request, nullptr, options);
  });
}

TEST(HttpClient, SendsMethodTargetHeadersAndBody) {
  TestServer server(
      [](tcp::socket socket) -> asio::awaitable<void> { co_await serve_echo(socket); });
  for (std::string method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    // For POST this makes 100004 bytes. The method name at the end reveals a lost tail or a body
    // left over from another round.
    std::string body = method == "GET" ? "" : std::string(100000, 'b') + method;
    auto response = send({method,
                          server.url("http", "/api/v2/x?y=1"),
                          {{"authorization", "Bearer s3cret", true}, {"X-Custom", "yes"}},
                          body});
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(*response) << response->error().message;
    const auto& r = **response;
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(r.reason, "Created");
    EXPECT_FALSE(r.body_error);
    // The server wrote X-Echo-Method, so the lower-case lookup also shows that header() ignores
    // case.
    EXPECT_EQ(r.header("x-echo-method"), method);
    EXPECT_EQ(r.header("x-echo-target"), "/api/v2/x?y=1");
    EXPECT_EQ(r.header("x-echo-auth"), "Bearer s3cret");
    EXPECT_EQ(r.header("x-echo-custom"), "yes");
    // The test sets no Host header; the client derives it from the url, port included.
    EXPECT_EQ(r.header("x-echo-host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(r.body, body);
  }
}

TEST(HttpClient, ReportsTheStandardReasonOfTheStatus) {
  TestServer server([](tcp::socket socket) -> asio::awaitable<void> {
    // The phrase on the wire is not the standard one for 503. The client has to drop it and report
    // the text that belongs to the number.
    co_await serve_raw(std::move(socket),
                       "HTTP/1.1 503 Busy Right Now\r\nContent-Length: 4\r\nRetry-After: 1\r\n\r\n"
                       "down");
  });
  auto response = send({"GET", server.url("http")});
  ASSERT_TRUE(response.has_value() && *response);
  EXPECT_EQ((*response)->status, 503u);
  EXPECT_EQ((*response)->reason, "Service Unavailable");
  EXPECT_EQ((*response)->header("retry-after"), "1");
  EXPECT_EQ((*response)->body, "down");

  EXPECT_EQ(status_line(503), "503 Service Unavailable");
  EXPECT_EQ(status_line(500), "500 Internal Server Error");
  EXPECT_EQ(status_line(401), "401 Unauthorized");
  // 599 has no standard reason, so the line is the bare number without a trailing space.
  EXPECT_EQ(status_line(599), "599");
}

// The head arrives in each of these cases, so the Result succeeds and carries the status, while
// the failure is put in body_error. The body is then empty: even the "abc" received before the
// close is not handed out.
TEST(HttpClient, BodyFailuresKeepTheHead) {
  struct Case {
    const char* name;
    std::string answer;
    size_t limit;
    const char* error_part;
  };
  // Chunk sizes are hexadecimal, so 50 means 80 bytes. One chunk fits the limit of 100, but two
  // make 160, and as no total is declared the client has to count while it reads.
  const Case cases[] = {
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", 1000,
       "reading the response body failed"},
      {"declared length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 100,
       "exceeds the limit of 100 bytes"},
      {"chunked body over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" + std::string(80, 'x') +
           "\r\n50\r\n" + std::string(80, 'y') + "\r\n0\r\n\r\n",
       100, "exceeds the limit of 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([answer = c.answer](tcp::socket socket) -> asio::awaitable<void> {
      co_await serve_raw(std::move(socket), answer);
    });
    auto response = send({"GET", server.url("http")}, {c.limit});
    ASSERT_TRUE(response.has_value() && *response) << (*response).error().message;
    EXPECT_EQ((*response)->status, 200u);
    ASSERT_TRUE((*response)->body_error);
    EXPECT_NE((*response)->body_error->message.find(c.error_part), std::string::npos)
        << (*response)->body_error->message;
    EXPECT_EQ((*response)->body, "");
  }
}

TEST(HttpClient, FailsWithoutAResponse) {
  uint16_t closed_port;
  {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves the port without a listener, so connecting to it is refused.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = acceptor.local_endpoint().port();
  }
  TestServer silent([](tcp::socket socket) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read before the close because closing a socket with unread data can send a
    // reset, which the client would see as another error than a plain end of the connection.
    co_await http::async_read(socket, buffer, request, kNothrow);
    socket.close();
  });
  struct Case {
    ClientRequest request;
    const char* error_part;
  };
  // The cases with a bad header or method use the url of a live server. If such a request were
  // sent, the error would be the one about the closed connection, so the expected texts show that
  // the client rejects it beforehand. The .invalid domain is reserved and does not resolve.
  const Case cases[] = {
      {{"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/"}, "connection refused"},
      {{"GET", silent.url("http")}, "closed the connection without answering"},
      {{"GET", "ftp://127.0.0.1/"}, "invalid url"},
      {{"GET", "ws://127.0.0.1/"}, "unsupported scheme"},
      {{"GET", silent.url("http"), {{"x-bad", "a\r\nInjected: 1"}}}, "invalid value for header"},
      {{"GET", silent.url("http"), {{"bad name", "v"}}}, "invalid header name"},
      {{"GET", silent.url("http"), {{"content-length", "5"}}}, "set by the client"},
      {{"G ET", silent.url("http")}, "invalid request method"},
      {{"GET", "http://no-such-host.invalid/"}, "cannot resolve no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url + " " + c.request.method);
    auto response = send(c.request);
    ASSERT_TRUE(response.has_value());
    ASSERT_FALSE(*response);
    EXPECT_NE(response->error().message.find(c.error_part), std::string::npos)
        << response->error().message;
  }
}

class HttpsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki; }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static std::unique_ptr<TestServer> https_server(bool good_cert) {
    auto context = good_cert ? server_tls(pki_->good_cert, pki_->good_key)
                             : server_tls(pki_->other_cert, pki_->other_key);
    return std::make_unique<TestServer>([context](tcp::socket socket) -> asio::awaitable<void> {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNothrow);
      // A client that rejects the certificate breaks off the handshake, and then there is no
      // request to read.
      if (!ec) co_await serve_echo(stream);
    });
  }

  static std::shared_ptr<TlsContext> trusting_test_ca() {
    auto context = make_client_tls_context({pki_->ca_file});
    EXPECT_TRUE(context) << context.error().message;
    return *context;
  }

  static TestPki* pki_;
};
TestPki* HttpsClient::pki_ = nullptr;

TEST_F(HttpsClient, VerifiesTheChainAndTheHost) {
  auto good = https_server(true);
  auto other = https_server(false);
  auto untrusting = make_client_tls_context();
  ASSERT_TRUE(untrusting);
  struct Case {
    const char* name;
    std::string url;
    std::shared_ptr<TlsContext> tls;
    const char* error_part;  // null: must succeed
  };
  // Without a host argument url() names the IP address, so the cases cover matching by name as
  // well as by address. The untrusted case uses the good certificate, which leaves the unknown CA
  // as the one reason to fail.
  const Case cases[] = {
      {"name", good->url("https", "/p", "localhost"), trusting_test_ca(), nullptr},
      {"ip address", good->url("https", "/p"), trusting_test_ca(), nullptr},
      {"untrusted ca", good->url("https", "/p", "localhost"), *untrusting,
       "certificate verify failed"},
      {"wrong name", other->url("https", "/p", "localhost"), trusting_test_ca(),
       "hostname mismatch"},
      {"wrong ip address", other->url("https", "/p"), trusting_test_ca(), "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = send({"POST", c.url, {}, "over tls"}, {}, c.tls);
    ASSERT_TRUE(response.has_value());
    if (c.error_part == nullptr) {
      ASSERT_TRUE(*response) << response->error().message;
      EXPECT_EQ((*response)->status, 201u);
      EXPECT_EQ((*response)->body, "over tls");
    } else {
      ASSERT_FALSE(*response);
      EXPECT_NE(response->error().message.find(c.error_part), std::string::npos)
          << response->error().message;
      // The message has to name the stage that failed as well as the reason for it.
      EXPECT_NE(response->error().message.find("tls handshake"), std::string::npos);
    }
  }
}

TEST_F(HttpsClient, TrustsTheCaNamedBySslCertFile) {
  auto server = https_server(true);
  ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  // The variable is set just around this call, so the CA has to be loaded while the context is
  // built; the exchange below runs after the variable is gone.
  auto context = make_client_tls_context();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(context);
  auto response = send({"GET", server->url("https", "/", "localhost")}, {}, *context);
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(*response) << response->error().message;
  EXPECT_EQ((*response)->status, 201u);
}

TEST_F(HttpsClient, RefusesUnreadableCaFile) {
  // A CA file that cannot be read is an error here, not a context that quietly trusts something
  // else.
  auto context = make_client_tls_context({"/nonexistent/ca.pem"});
  ASSERT_FALSE(context);
  EXPECT_NE(context.error().message.find("/nonexistent/ca.pem"), std::string::npos);
}

// A server that accepts and then says nothing (no HTTP answer, no TLS handshake) must not keep
// an exchange alive once it is cancelled, whichever way.
TEST_F(HttpsClient, CancellingEndsExchangesWithAHungServer) {
  TestServer hung(hang);
  for (std::string scheme : {"http", "https"}) {
    for (bool whole_client : {true, false}) {
      SCOPED_TRACE(scheme + (whole_client ? " cancel_all" : " token"));
      auto response =
          run_client<Response>([&](asio::any_io_executor executor) -> asio::awaitable<Response> {
            HttpClient client(executor, trusting_test_ca());
            auto token = std::make_shared<CancelToken>();
            // The stop comes from a second thread while the coroutine is suspended in send(), so
            // both ways of cancelling have to work across threads. The 200 ms give the exchange
            // time to reach the silent server.
            std::thread stopper([&] {
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              if (whole_client) {
                client.cancel_all();
              } else {
                token->cancel();
              }
            });
            auto result = co_await client.send({"GET", hung.url(scheme)}, token);
            // The thread uses client and token by reference, so it has to be joined before this
            // coroutine returns and destroys them.
            stopper.join();
            if (whole_client) {
              // Later sends fail at once.
              auto later = co_await client.send({"GET", hung.url(scheme)});
              EXPECT_FALSE(later);
              if (!later) {
                EXPECT_EQ(later.error().message, "client stopped");
              }
            }
            co_return result;
          });
      ASSERT_TRUE(response.has_value()) << "the exchange did not end";
      ASSERT_FALSE(*response);
      EXPECT_EQ(response->error().message, whole_client ? "client stopped" : "cancelled");
    }
  }
}

TEST(HttpClient, ACancelledTokenStopsBeforeConnecting) {
  TestServer hung(hang);
  auto response =
      run_client<Response>([&](asio::any_io_executor executor) -> asio::awaitable<Response> {
        HttpClient client(executor);
        auto token = std::make_shared<CancelToken>();
        // Nothing changes on the token once send() has begun, so send() has to look at its present
        // state and not just wait for a later cancel().
        token->cancel();
        co_return co_await client.send({"GET", hung.url("http")}, token);
      });
  ASSERT_TRUE(response.has_value());
  ASSERT_FALSE(*response);
  EXPECT_EQ(response->error().message, "cancelled");
}

}  // namespace
}  // namespace kelmo::net
