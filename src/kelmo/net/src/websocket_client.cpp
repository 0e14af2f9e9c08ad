/*
 * Opens client WebSocket connections and hands them out as WebSocketConnection. ws_connect
 * forwards to connect_on, which checks the URL and headers, builds a WsCore with either a plain or
 * a TLS stream, and starts run_connect on the core's strand. There the stages follow one another:
 * TCP, TLS for wss, then the upgrade in handshake_on, each only if the one before succeeded. The
 * finished connection shares the core and passes its reads, writes and aborts on to it.
 */
#include "kelmo/net/websocket_client.h"

#include <boost/beast/http/field.hpp>
#include <chrono>

#include "error_text.h"
#include "kelmo/net/url.h"
#include "tls_impl.h"
#include "transport.h"
#include "ws_core.h"

namespace kelmo::net {

namespace http = boost::beast::http;
using namespace detail;

namespace {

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

// Performs the upgrade on a stream that is already connected, and past its TLS handshake where
// there is one. It then holds the server's subprotocol choice against `offered` and stores it in
// core.protocol, which stays empty when nothing was offered. Being a template, it serves plain and
// TLS streams alike.
template <class Ws>
asio::awaitable<zuvo::Result<void, NetError>> handshake_on(WsCore& core, Ws& ws, const NetUrl& url,
                                                           std::vector<Header> headers,
                                                           const std::vector<std::string>& offered,
                                                           std::size_t max_message_bytes) {
  const AbortState& abort = core.abort_state;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  // With no idle timeout and no keep-alive pings, a quiet connection stays open and Beast sends no
  // pings of its own.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  // The stream keeps the decorator, so it owns the headers instead of referring to this
  // coroutine's parameters. set() replaces an earlier field, so of two headers with the same name
  // the last one is sent.
  ws.set_option(websocket::stream_base::decorator(
      [headers = std::move(headers)](websocket::request_type& request) {
        for (const auto& header : headers) request.set(header.name, header.value);
      }));
  // A longer incoming message makes the read fail instead of growing the buffer without bound.
  ws.read_message_max(max_message_bytes);

  websocket::response_type response;
  // The response is also filled in when the server declines, which is where the HTTP status in the
  // message comes from.
  auto [ec] = co_await ws.async_handshake(response, url.host_header(), url.target, kNothrow);
  // An abort closes the socket and so makes the handshake fail; tested first, it yields the abort
  // reason.
  if (abort.aborted) co_return abort.error();
  if (ec == websocket::error::upgrade_declined) {
    co_return NetError{"websocket handshake refused: HTTP " + status_line(response.result_int())};
  }
  if (ec) co_return NetError{"websocket handshake failed: " + describe(ec)};

  // Beast does not compare the subprotocol with the request, so that is done here. Every such
  // field is collected, as a header may occur more than once.
  std::vector<std::string> selected;
  for (const auto& field : response) {
    if (field.name() == http::field::sec_websocket_protocol)
      selected.push_back(trim(field.value()));
  }
  // One field holding "chat, v2" is refused just like two separate fields.
  if (selected.size() > 1 || (selected.size() == 1 && selected[0].find(',') != std::string::npos)) {
    co_return NetError{"websocket handshake failed: the server selected several subprotocols"};
  }
  if (selected.empty()) {
    if (!offered.empty()) {
      co_return NetError{"websocket handshake failed: the server selected no subprotocol"};
    }
  } else {
    bool known = false;
    // The comparison is exact, case included. If nothing was offered, whatever the server selects
    // is unknown and fails.
    for (const auto& protocol : offered) known = known || protocol == selected[0];
    if (!known) {
      co_return NetError{"websocket handshake failed: the server selected subprotocol " +
                         quoted(selected[0]) + ", which was not offered"};
    }
    core.protocol = selected[0];
  }

  // Beast uses the handshake timeout for the closing handshake as well, so it can be set only now
  // that opening is done.
  timeouts.handshake_timeout = kCloseTimeout;
  ws.set_option(timeouts);
  co_return zuvo::Result<void, NetError>{};
}

// Runs on the core's strand. The parameters are values, so they live in the coroutine frame across
// every wait, and the shared pointer keeps the core alive until the end.
asio::awaitable<zuvo::Result<void, NetError>> run_connect(std::shared_ptr<WsCore> core, NetUrl url,
                                                          std::vector<Header> headers,
                                                          std::vector<std::string> offered,
                                                          std::size_t max_message_bytes) {
  zuvo::Result<void, NetError> result;
  try {
    result = co_await connect_tcp(core->resolver, core->lowest(), url, core->abort_state);
    // The layers are WebSocket over TLS over TCP: lowest() is the TCP stream just connected, and
    // next_layer() is the TLS stream on top of it.
    if (result && core->secure) {
      result = co_await tls_client_handshake(core->secure->next_layer(), url, core->abort_state);
    }
    if (result) {
      // if/else, not ?:, around co_await: g++ 12 miscompiles co_await in a conditional.
      if (core->plain) {
        result = co_await handshake_on(*core, *core->plain, url, std::move(headers), offered,
                                       max_message_bytes);
      } else {
        result = co_await handshake_on(*core, *core->secure, url, std::move(headers), offered,
                                       max_message_bytes);
      }
    }
  } catch (const std::exception& error) {
    result = NetError{"websocket connect failed: " + lower_first(error.what())};
  }
  // Whichever stage failed, the socket is closed here and not left open until the core is
  // destroyed.
  if (!result) core->lowest().close();
  co_return result;
}

// Rejects bad input before any network traffic, then creates the core and waits for run_connect.
// Exceptions from setup, such as a failing allocation, become a NetError as well.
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
    // A subprotocol header supplied by the caller takes precedence, and the offered list is then
    // not added. The server's choice is still checked against offered_protocols, so the two have
    // to agree.
    bool has_protocol_header = false;
    for (const auto& header : extra_headers) {
      has_protocol_header =
          has_protocol_header || lower_ascii(header.name) == "sec-websocket-protocol";
    }
    if (!has_protocol_header && !offered_protocols.empty()) {
      std::string joined;
      for (const auto& protocol : offered_protocols) {
        // {"chat", "v2"} is sent as "chat, v2".
        if (!joined.empty()) joined += ", ";
        joined += protocol;
      }
      extra_headers.emplace_back("sec-websocket-protocol", joined, true);
    }
    // Comes after the subprotocol header is added, so a line break inside an offered name is
    // caught too.
    auto checked = check_headers(extra_headers);
    if (!checked) co_return checked.error();

    // Stream, resolver and timer all use this strand, which is what lets the core's state go
    // without a lock.
    auto core = std::make_shared<WsCore>(asio::make_strand(executor));
    if (url->tls()) {
      auto tls = options.tls;
      if (!tls) {
        auto fallback = default_client_tls_context();
        if (!fallback) co_return fallback.error();
        tls = *fallback;
      }
      core->tls = tls;
      core->secure = std::make_unique<SecureWs>(core->strand, tls->impl().context);
    } else {
      core->plain = std::make_unique<PlainWs>(core->strand);
    }
    // Kept with the connection: cancelling later aborts it like abort().
    if (cancel) core->cancel_registration = cancel->on_cancel(core->closer("cancelled"));

    // The core is copied here, not moved, because the connection below still needs it.
    auto connected = co_await run_on(
        core->strand, run_connect(core, *url, std::move(extra_headers),
                                  std::move(offered_protocols), options.max_message_bytes));
    if (!connected) co_return connected.error();
    co_return std::make_unique<WebSocketConnection>(std::move(core));
  } catch (const std::exception& error) {
    co_return NetError{"websocket connect failed: " + lower_first(error.what())};
  }
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::shared_ptr<WsCore> core) : core_(std::move(core)) {}

WebSocketConnection::~WebSocketConnection() {
  // Returns at once: the posted abort holds its own reference to the core until the socket is
  // closed. No close frame is sent.
  if (core_) abort();
}

asio::awaitable<zuvo::Result<WsMessage, NetError>> WebSocketConnection::read() {
  return ws_read(core_);
}

asio::awaitable<zuvo::Result<void, NetError>> WebSocketConnection::write_text(std::string text) {
  return ws_write_text(core_, std::move(text));
}

// Written during the handshake, before this object exists, so it can be read off the strand. The
// reference is valid as long as the core.
const std::string& WebSocketConnection::selected_protocol() const { return core_->protocol; }

// The first request wins: after a cancel, pending operations keep reporting "cancelled".
void WebSocketConnection::abort() { core_->request_abort("connection aborted"); }

// Not a coroutine itself: g++ 12 mishandles temporaries passed straight into a coroutine's
// by-value parameters.
asio::awaitable<zuvo::Result<std::unique_ptr<WebSocketConnection>, NetError>> ws_connect(
    asio::any_io_executor executor, std::string url, std::vector<Header> extra_headers,
    std::vector<std::string> offered_protocols, std::shared_ptr<CancelToken> cancel,
    WsConnectOptions options) {
  return connect_on(std::move(executor), std::move(url), std::move(extra_headers),
                    std::move(offered_protocols), std::move(cancel), std::move(options));
}

}  // namespace kelmo::net
