#include "kelmo/net/websocket_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace kelmo::net {
namespace {

using namespace testing;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Connected = zuvo::Result<std::unique_ptr<WebSocketConnection>, NetError>;
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

// What the server side saw, for the test to check after the client is done.
struct Seen {
  std::mutex mutex;
  std::string protocol_header;
  std::string custom_header;
  std::string pong_payload;
  std::string client_text;
};

// The server's half of a conversation: selects `select` as subprotocol (none when empty), sends
// "hello", a ping "p1" and "after-ping", reads one text and closes with reason "bye".
template <class Next>
asio::awaitable<void> converse(websocket::stream<Next>& ws, std::string select,
                               std::shared_ptr<Seen> seen) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, n] = co_await http::async_read(ws.next_layer(), buffer, request, kNothrow);
  if (read_error) co_return;
  {
    std::lock_guard lock(seen->mutex);
    seen->protocol_header = std::string(request[http::field::sec_websocket_protocol]);
    seen->custom_header = std::string(request["x-custom"]);
  }
  ws.set_option(websocket::stream_base::decorator([select](websocket::response_type& response) {
    if (!select.empty()) response.set(http::field::sec_websocket_protocol, select);
  }));
  auto [accept_error] = co_await ws.async_accept(request, kNothrow);
  if (accept_error) co_return;
  ws.control_callback([seen](websocket::frame_type kind, beast::string_view payload) {
    std::lock_guard lock(seen->mutex);
    if (kind == websocket::frame_type::pong) seen->pong_payload = std::string(payload);
  });
  co_await ws.async_write(asio::buffer(std::string("hello")), kNothrow);
  co_await ws.async_ping(websocket::ping_data("p1"), kNothrow);
  co_await ws.async_write(asio::buffer(std::string("after-ping")), kNothrow);
  beast::flat_buffer incoming;
  auto [text_error, m] = co_await ws.async_read(incoming, kNothrow);
  if (text_error) co_return;
  {
    std::lock_guard lock(seen->mutex);
    seen->client_text = beast::buffers_to_string(incoming.data());
  }
  co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, "bye"), kNothrow);
}

class WebSocketClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki; }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static std::unique_ptr<TestServer> ws_server(bool tls, std::string select,
                                               std::shared_ptr<Seen> seen) {
    if (!tls) {
      return std::make_unique<TestServer>([=](tcp::socket socket) -> asio::awaitable<void> {
        websocket::stream<tcp::socket> ws(std::move(socket));
        co_await converse(ws, select, seen);
      });
    }
    auto context = server_tls(pki_->good_cert, pki_->good_key);
    return std::make_unique<TestServer>([=](tcp::socket socket) -> asio::awaitable<void> {
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *context);
      auto [ec] =
          co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kNothrow);
      if (!ec) co_await converse(ws, select, seen);
    });
  }

  static WsConnectOptions trusting() {
    auto context = make_client_tls_context({pki_->ca_file});
    EXPECT_TRUE(context);
    WsConnectOptions options;
    options.tls = *context;
    return options;
  }

  static TestPki* pki_;
};
TestPki* WebSocketClient::pki_ = nullptr;

struct Transcript {
  std::string error;  // empty when connected
  std::string protocol;
  std::vector<std::pair<WsMessage::Kind, std::string>> messages;
};

TEST_F(WebSocketClient, ConnectsOnlyWhenAnOfferedSubprotocolIsSelected) {
  struct Case {
    const char* name;
    bool tls;
    const char* select;
    const char* error_part;  // null: connects
  };
  const Case cases[] = {
      {"ws, offered one selected", false, "kelmo-v2", nullptr},
      {"wss, offered one selected", true, "kelmo-v2", nullptr},
      {"none selected", false, "", "selected no subprotocol"},
      {"unoffered one selected", false, "other-proto", "\"other-proto\", which was not offered"},
      {"several selected", false, "kelmo-v2, kelmo-auth.c2VjcmV0", "several subprotocols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    auto server = ws_server(c.tls, c.select, seen);
    auto transcript =
        run_client<Transcript>([&](asio::any_io_executor executor) -> asio::awaitable<Transcript> {
          Transcript out;
          // Named, not braced in the co_await: g++ 12 cannot promote those temporaries.
          std::vector<Header> headers{Header("x-custom", "yes")};
          std::vector<std::string> offered{"kelmo-v2", "kelmo-auth.c2VjcmV0"};
          // Named: g++ 12 mishandles the temporaries of a conditional inside a co_await.
          auto tls = c.tls ? trusting().tls : nullptr;
          auto connected = co_await ws_connect(
              executor, server->url(c.tls ? "wss" : "ws", "/events?client_instance_id=abc"),
              headers, offered, nullptr, WsConnectOptions(tls));
          if (!connected) {
            out.error = connected.error().message;
            co_return out;
          }
          auto& connection = **connected;
          out.protocol = connection.selected_protocol();
          for (int i = 0; i < 2; ++i) {
            auto message = co_await connection.read();
            if (!message) {
              out.error = message.error().message;
              co_return out;
            }
            out.messages.emplace_back(message->kind, message->payload);
          }
          auto written = co_await connection.write_text("reply");
          EXPECT_TRUE(written);
          auto last = co_await connection.read();
          if (last) out.messages.emplace_back(last->kind, last->payload);
          co_return out;
        });
    ASSERT_TRUE(transcript.has_value());
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->protocol_header, "kelmo-v2, kelmo-auth.c2VjcmV0");
      EXPECT_EQ(seen->custom_header, "yes");
    }
    if (c.error_part != nullptr) {
      EXPECT_NE(transcript->error.find(c.error_part), std::string::npos) << transcript->error;
      continue;
    }
    ASSERT_EQ(transcript->error, "");
    EXPECT_EQ(transcript->protocol, "kelmo-v2");
    using Message = std::pair<WsMessage::Kind, std::string>;
    std::vector<Message> expected;
    expected.emplace_back(WsMessage::kText, "hello");
    expected.emplace_back(WsMessage::kText, "after-ping");
    expected.emplace_back(WsMessage::kClose, "bye");
    EXPECT_EQ(transcript->messages, expected);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->pong_payload, "p1");
    EXPECT_EQ(seen->client_text, "reply");
  }
}

TEST_F(WebSocketClient, ReportsARefusedHandshakeAndBadUrls) {
  TestServer refusing([](tcp::socket socket) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, kNothrow);
    std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(answer), kNothrow);
  });
  struct Case {
    std::string url;
    const char* error_part;
  };
  const Case cases[] = {
      {refusing.url("ws"), "websocket handshake refused: HTTP 401 Unauthorized"},
      {refusing.url("http"), "must use ws or wss"},
      {"ws://", "invalid url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto error = run_client<std::string>(
        [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
          std::vector<std::string> offered{"kelmo-v2"};
          auto connected = co_await ws_connect(executor, c.url, {}, offered);
          co_return connected ? std::string() : connected.error().message;
        });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.error_part), std::string::npos) << *error;
  }
}

// Neither a server that never answers the handshake nor one that never sends a message may keep
// the listener from stopping.
TEST_F(WebSocketClient, CancelAndAbortEndAHungConnection) {
  TestServer hung_handshake([](tcp::socket socket) -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::hours(1));
  });
  auto seen = std::make_shared<Seen>();
  TestServer silent([seen](tcp::socket socket) -> asio::awaitable<void> {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, "kelmo-v2");
    }));
    auto [ec] = co_await ws.async_accept(kNothrow);
    if (!ec) co_await sleep_for(std::chrono::hours(1));
  });

  for (std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto error = run_client<std::string>(
        [&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
          auto token = std::make_shared<CancelToken>();
          std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            token->cancel();
          });
          std::vector<std::string> offered{"kelmo-v2"};
          auto connected = co_await ws_connect(executor, hung_handshake.url(scheme), {}, offered,
                                               token, trusting());
          stopper.join();
          co_return connected ? std::string() : connected.error().message;
        });
    ASSERT_TRUE(error.has_value()) << "the connect did not end";
    EXPECT_EQ(*error, "cancelled");
  }

  auto error =
      run_client<std::string>([&](asio::any_io_executor executor) -> asio::awaitable<std::string> {
        std::vector<std::string> offered{"kelmo-v2"};
        auto connected = co_await ws_connect(executor, silent.url("ws"), {}, offered);
        if (!connected) co_return "connect: " + connected.error().message;
        auto& connection = **connected;
        std::thread stopper([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          connection.abort();
        });
        auto message = co_await connection.read();
        stopper.join();
        auto written = co_await connection.write_text("late");
        EXPECT_FALSE(written);
        co_return message ? std::string("a message") : message.error().message;
      });
  ASSERT_TRUE(error.has_value()) << "the read did not end";
  EXPECT_EQ(*error, "connection aborted");
}

}  // namespace
}  // namespace kelmo::net
