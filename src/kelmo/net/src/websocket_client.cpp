#include "kelmo/net/websocket_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>

#include "error_text.h"
#include "kelmo/net/url.h"
#include "tls_impl.h"
#include "transport.h"

namespace kelmo::net {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using namespace detail;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<TlsStream>;

// Bounds the closing handshake once a connection is up; opening is bounded by the caller.
constexpr auto kCloseTimeout = std::chrono::seconds(10);

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// What the server selected, quoted for a message; cut short since it is the peer's text.
std::string quoted(std::string_view text) {
  if (text.size() > 64) return "\"" + std::string(text.substr(0, 64)) + "...\"";
  return "\"" + std::string(text) + "\"";
}

}  // namespace

struct WebSocketConnection::Impl : std::enable_shared_from_this<WebSocketConnection::Impl> {
  explicit Impl(Strand strand)
      : strand(strand), resolver(strand), write_done(strand, asio::steady_timer::time_point::max()) {}

  ~Impl() {
    plain.reset();
    secure.reset();
  }

  Strand strand;
  tcp::resolver resolver;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<SecureWs> secure;
  std::shared_ptr<TlsContext> tls;
  AbortState abort_state;
  std::atomic<bool> abort_requested{false};
  std::string protocol;
  CancelRegistration cancel_registration;
  // Writes go one at a time; waiters sleep on this timer (never expiring) until cancelled.
  bool writing = false;
  asio::steady_timer write_done;

  beast::tcp_stream& lowest() {
    return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure);
  }

  void abort(std::string reason) {
    abort_state.set(std::move(reason));
    resolver.cancel();
    lowest().close();
    write_done.cancel();
  }

  std::function<void()> closer(std::string reason) {
    return [weak = weak_from_this(), reason = std::move(reason)] {
      if (auto self = weak.lock()) {
        self->abort_requested = true;
        asio::post(self->strand, [self, reason] { self->abort(reason); });
      }
    };
  }
};

namespace {

using Impl = WebSocketConnection::Impl;

template <class Ws>
asio::awaitable<zuvo::Result<void, NetError>> handshake_on(Impl& impl, Ws& ws, const NetUrl& url,
                                                           std::vector<Header> headers,
                                                           const std::vector<std::string>& offered,
                                                           std::size_t max_message_bytes) {
  const AbortState& abort = impl.abort_state;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers)](websocket::request_type& request) {
        for (const auto& header : headers) request.set(header.name, header.value);
      }));
  ws.read_message_max(max_message_bytes);

  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header(), url.target, kNothrow);
  if (abort.aborted) co_return abort.error();
  if (ec == websocket::error::upgrade_declined) {
    co_return NetError{"websocket handshake refused: HTTP " + status_line(response.result_int())};
  }
  if (ec) co_return NetError{"websocket handshake failed: " + describe(ec)};

  std::vector<std::string> selected;
  for (const auto& field : response) {
    if (field.name() == http::field::sec_websocket_protocol) selected.push_back(trim(field.value()));
  }
  if (selected.size() > 1 ||
      (selected.size() == 1 && selected[0].find(',') != std::string::npos)) {
    co_return NetError{"websocket handshake failed: the server selected several subprotocols"};
  }
  if (selected.empty()) {
    if (!offered.empty()) {
      co_return NetError{"websocket handshake failed: the server selected no subprotocol"};
    }
  } else {
    bool known = false;
    for (const auto& protocol : offered) known = known || protocol == selected[0];
    if (!known) {
      co_return NetError{"websocket handshake failed: the server selected subprotocol " +
                         quoted(selected[0]) + ", which was not offered"};
    }
    impl.protocol = selected[0];
  }

  timeouts.handshake_timeout = kCloseTimeout;
  ws.set_option(timeouts);
  co_return zuvo::Result<void, NetError>{};
}

asio::awaitable<zuvo::Result<void, NetError>> run_connect(std::shared_ptr<Impl> impl, NetUrl url,
                                                          std::vector<Header> headers,
                                                          std::vector<std::string> offered,
                                                          std::size_t max_message_bytes) {
  zuvo::Result<void, NetError> result;
  try {
    result = co_await connect_tcp(impl->resolver, impl->lowest(), url, impl->abort_state);
    if (result && impl->secure) {
      result = co_await tls_client_handshake(impl->secure->next_layer(), url, impl->abort_state);
    }
    if (result) {
      // if/else, not ?:, around co_await: g++ 12 miscompiles co_await in a conditional.
      if (impl->plain) {
        result = co_await handshake_on(*impl, *impl->plain, url, std::move(headers), offered,
                                       max_message_bytes);
      } else {
        result = co_await handshake_on(*impl, *impl->secure, url, std::move(headers), offered,
                                       max_message_bytes);
      }
    }
  } catch (const std::exception& error) {
    result = NetError{"websocket connect failed: " + lower_first(error.what())};
  }
  if (!result) impl->lowest().close();
  co_return result;
}

template <class Ws>
asio::awaitable<zuvo::Result<WsMessage, NetError>> read_on(Impl& impl, Ws& ws) {
  const AbortState& abort = impl.abort_state;
  if (abort.aborted) co_return abort.error();
  beast::flat_buffer buffer;
  // Pings are answered with a pong of the same payload and pongs dropped, inside async_read.
  auto [ec, bytes] = co_await ws.async_read(buffer, kNothrow);
  if (abort.aborted) co_return abort.error();
  if (ec == websocket::error::closed) {
    co_return WsMessage{WsMessage::kClose, std::string(ws.reason().reason.c_str())};
  }
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == asio::ssl::error::stream_truncated) {
    co_return WsMessage{WsMessage::kClose, {}};
  }
  if (ec) co_return NetError{"websocket read failed: " + describe(ec)};
  co_return WsMessage{ws.got_text() ? WsMessage::kText : WsMessage::kBinary,
                      beast::buffers_to_string(buffer.data())};
}

template <class Ws>
asio::awaitable<zuvo::Result<void, NetError>> write_on(Impl& impl, Ws& ws, std::string text) {
  const AbortState& abort = impl.abort_state;
  while (impl.writing && !abort.aborted) co_await impl.write_done.async_wait(kNothrow);
  if (abort.aborted) co_return abort.error();
  impl.writing = true;
  ws.text(true);
  auto [ec, bytes] = co_await ws.async_write(asio::buffer(text), kNothrow);
  impl.writing = false;
  impl.write_done.cancel();  // wakes the next writer
  if (abort.aborted) co_return abort.error();
  if (ec) co_return NetError{"websocket write failed: " + describe(ec)};
  co_return zuvo::Result<void, NetError>{};
}

asio::awaitable<zuvo::Result<WsMessage, NetError>> run_read(std::shared_ptr<Impl> impl) {
  try {
    if (impl->plain) co_return co_await read_on(*impl, *impl->plain);
    co_return co_await read_on(*impl, *impl->secure);
  } catch (const std::exception& error) {
    co_return NetError{"websocket read failed: " + lower_first(error.what())};
  }
}

asio::awaitable<zuvo::Result<void, NetError>> run_write(std::shared_ptr<Impl> impl,
                                                        std::string text) {
  try {
    if (impl->plain) co_return co_await write_on(*impl, *impl->plain, std::move(text));
    co_return co_await write_on(*impl, *impl->secure, std::move(text));
  } catch (const std::exception& error) {
    co_return NetError{"websocket write failed: " + lower_first(error.what())};
  }
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketConnection::~WebSocketConnection() {
  if (impl_) abort();
}

// The public entry points are plain functions handing their arguments to coroutines: g++ 12
// mishandles temporaries passed straight into a coroutine's by-value parameters.
asio::awaitable<zuvo::Result<WsMessage, NetError>> WebSocketConnection::read() {
  return run_on(impl_->strand, run_read(impl_));
}

asio::awaitable<zuvo::Result<void, NetError>> WebSocketConnection::write_text(std::string text) {
  return run_on(impl_->strand, run_write(impl_, std::move(text)));
}

const std::string& WebSocketConnection::selected_protocol() const { return impl_->protocol; }

void WebSocketConnection::abort() {
  if (impl_->abort_requested.exchange(true)) return;
  asio::post(impl_->strand, [impl = impl_] { impl->abort("connection aborted"); });
}

namespace {

asio::awaitable<zuvo::Result<std::unique_ptr<WebSocketConnection>, NetError>> connect_on(
    asio::any_io_executor executor, std::string url_text, std::vector<Header> extra_headers,
    std::vector<std::string> offered_protocols, std::shared_ptr<CancelToken> cancel,
    WsConnectOptions options) {
  try {
    if (cancel && cancel->cancelled()) co_return NetError{"cancelled"};
    auto url = parse_net_url(url_text);
    if (!url) co_return url.error();
    if (url->scheme != "ws" && url->scheme != "wss") {
      co_return NetError{"invalid url: a websocket url must use ws or wss, not \"" + url->scheme +
                         "\""};
    }
    bool has_protocol_header = false;
    for (const auto& header : extra_headers) {
      has_protocol_header =
          has_protocol_header || lower_ascii(header.name) == "sec-websocket-protocol";
    }
    if (!has_protocol_header && !offered_protocols.empty()) {
      std::string joined;
      for (const auto& protocol : offered_protocols) {
        if (!joined.empty()) joined += ", ";
        joined += protocol;
      }
      extra_headers.push_back({"sec-websocket-protocol", joined, true});
    }
    auto checked = check_headers(extra_headers);
    if (!checked) co_return checked.error();

    auto impl = std::make_shared<Impl>(asio::make_strand(executor));
    if (url->tls()) {
      auto tls = options.tls;
      if (!tls) {
        auto fallback = default_client_tls_context();
        if (!fallback) co_return fallback.error();
        tls = *fallback;
      }
      impl->tls = tls;
      impl->secure = std::make_unique<SecureWs>(impl->strand, tls->impl().context);
    } else {
      impl->plain = std::make_unique<PlainWs>(impl->strand);
    }
    // Kept with the connection: cancelling later aborts it like abort().
    if (cancel) impl->cancel_registration = cancel->on_cancel(impl->closer("cancelled"));

    auto connected =
        co_await run_on(impl->strand, run_connect(impl, *url, std::move(extra_headers),
                                                  std::move(offered_protocols),
                                                  options.max_message_bytes));
    if (!connected) co_return connected.error();
    co_return std::make_unique<WebSocketConnection>(std::move(impl));
  } catch (const std::exception& error) {
    co_return NetError{"websocket connect failed: " + lower_first(error.what())};
  }
}

}  // namespace

asio::awaitable<zuvo::Result<std::unique_ptr<WebSocketConnection>, NetError>> ws_connect(
    asio::any_io_executor executor, std::string url, std::vector<Header> extra_headers,
    std::vector<std::string> offered_protocols, std::shared_ptr<CancelToken> cancel,
    WsConnectOptions options) {
  return connect_on(std::move(executor), std::move(url), std::move(extra_headers),
                    std::move(offered_protocols), std::move(cancel), std::move(options));
}

}  // namespace kelmo::net
