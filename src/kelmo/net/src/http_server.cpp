/*
 * Accepts connections, answers HTTP requests on them one after another and hands upgraded ones to
 * a WebSocket session. The accept loop runs on the server's strand, which owns the acceptor, the
 * set of sessions and the counts per address. Each connection has a strand of its own, where one
 * coroutine does the TLS handshake, loops over requests and may turn into a WebSocket. The two
 * sides reach each other by posting: an ended session reports back to the server's strand, and a
 * shutdown posts a closing step to each session. Binding comes before serving, and serving ends
 * once accepting has stopped and the last session is gone.
 */
#include "kelmo/net/http_server.h"

#include <spdlog/logger.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <set>
#include <type_traits>

#include "error_text.h"
#include "tls_impl.h"
#include "transport.h"
#include "ws_core.h"

namespace kelmo::net {

namespace http = boost::beast::http;
using namespace detail;

namespace {

// Bounds the WebSocket closing handshake.
constexpr auto kWebSocketCloseTimeout = std::chrono::seconds(10);
// How long a refused connection is drained so that the client reads the refusal, not a reset.
constexpr auto kRefusalLinger = std::chrono::seconds(1);

// The state of one accepted connection. The accept loop fills exactly one of `plain` and `secure`.
// `tls` is declared after `secure` and would be released first, hence the explicit reset in the
// destructor.
struct Session {
  Session(Strand strand, std::string ip) : strand(strand), ip(std::move(ip)) {}
  ~Session() {
    secure.reset();  // before the context it points into
  }

  Strand strand;
  std::string ip;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> secure;
  std::shared_ptr<TlsContext> tls;
  // All below only touched on the session's strand.
  bool busy = false;
  // Set by a shutdown and never cleared. The request loop looks at it again after waiting for a
  // handler, since it may change meanwhile.
  bool closing = false;
  std::shared_ptr<WsCore> ws;  // once upgraded; the streams above are then moved from

  beast::tcp_stream& lowest() { return plain ? *plain : secure->next_layer(); }
};

http::response<http::string_body> to_beast(HttpResponse answer, unsigned version) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  // Insert, not set, so that repeated headers such as several set-cookie lines all survive.
  for (auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = std::move(answer.body);
  return response;
}

// The IP address of a socket's peer as text; empty if the socket has none.
std::string peer_ip(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  // The peer may already be gone; such connections are counted together under the empty address.
  if (ec) return {};
  auto address = endpoint.address();
  // An IPv4 peer in IPv6-mapped form is written as plain IPv4, so one client is not counted under
  // two spellings.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Answers without reading the request first, then closes in stages so that the answer can arrive.
asio::awaitable<void> refuse_connection(tcp::socket socket) {
  // The length has to match the text: "too many connections" is 20 bytes.
  static const std::string kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
      "content-length: 20\r\nconnection: close\r\n\r\ntoo many connections";
  beast::tcp_stream stream(std::move(socket));
  // Set once, so a single deadline covers both the answer and the drain; a client that keeps
  // sending cannot hold the connection longer.
  stream.expires_after(kRefusalLinger);
  co_await asio::async_write(stream, asio::buffer(kAnswer), kNothrow);
  beast::error_code ec;
  // Only the sending side is closed: the client sees the end of the answer while its own bytes can
  // still be read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Drain what the client already sent, so that closing does not reset the connection.
  char sink[4096];
  // Ends on the first error, be it the client's end of stream or the deadline.
  while (!ec) {
    std::tie(ec, std::ignore) = co_await stream.async_read_some(asio::buffer(sink), kNothrow);
  }
  stream.close();
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor executor, HttpHandler handler, HttpServerOptions options)
      : executor(executor),
        handler(std::move(handler)),
        options(std::move(options)),
        strand(asio::make_strand(executor)),
        acceptor(strand),
        drained(strand) {}

  asio::any_io_executor executor;
  HttpHandler handler;
  HttpServerOptions options;
  // Guards the acceptor, the session set, the per-address counts, `stopping` and the drain
  // timer.
  Strand strand;
  tcp::acceptor acceptor;
  std::set<std::shared_ptr<Session>> sessions;
  // Holds only addresses with a live session; session_ended erases an entry when its count reaches
  // zero.
  std::map<std::string, std::size_t> per_ip;
  bool stopping = false;
  // Used as a signal, not a clock: it is set never to expire, and cancelling it wakes the accept
  // loop.
  asio::steady_timer drained;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> run_session(std::shared_ptr<Session> session);
  template <class Stream>
  asio::awaitable<void> serve_requests(std::shared_ptr<Session> session, Stream& stream);
  template <class Stream>
  asio::awaitable<void> run_websocket(std::shared_ptr<Session> session, Stream& stream,
                                      http::request<http::string_body> upgrade, HttpRequest head,
                                      UpgradeDecision decision);
  void session_ended(const std::shared_ptr<Session>& session);
  void begin_shutdown();

  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    if (options.logger) options.logger->warn(format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    if (options.logger) options.logger->error(format, std::forward<Args>(args)...);
  }
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  // Not bound (or bind failed): nothing to accept.
  while (!stopping && acceptor.is_open()) {
    // The strand exists before the connection does, so that the accepted socket is bound to it and
    // completes its I/O there.
    Strand session_strand = asio::make_strand(executor);
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::any_io_executor(session_strand), kNothrow);
    // Closing the acceptor in begin_shutdown ends a pending accept with operation_aborted.
    if (stopping || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      warn("accept failed error={:?}", ec.message());
      asio::steady_timer pause(strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(kNothrow);
      continue;
    }
    std::string ip = peer_ip(socket);
    // Answers and event messages are small writes that must not wait for the peer's delayed
    // acknowledgement of the previous one.
    beast::error_code nodelay_error;
    socket.set_option(tcp::no_delay(true), nodelay_error);
    std::size_t limit = options.max_connections_per_ip;
    // A limit of 2 refuses the third simultaneous connection, and 0 means no limit. Refused
    // connections are neither counted nor put in the set, so a shutdown does not wait for them.
    if (limit != 0 && per_ip[ip] >= limit) {
      warn("refused connection over the per-address limit ip={} limit={}", ip, limit);
      asio::co_spawn(session_strand, refuse_connection(std::move(socket)), asio::detached);
      continue;
    }
    ++per_ip[ip];
    auto session = std::make_shared<Session>(session_strand, ip);
    if (options.tls) {
      session->tls = options.tls;
      session->secure = std::make_unique<TlsStream>(beast::tcp_stream(std::move(socket)),
                                                    options.tls->impl().context);
    } else {
      session->plain = std::make_unique<beast::tcp_stream>(std::move(socket));
    }
    sessions.insert(session);
    // The handler's copy of `self` keeps the server state alive while the session coroutine uses
    // it. The clean-up is posted because the set and the counts belong to the server's strand, not
    // the session's.
    asio::co_spawn(session_strand, run_session(session),
                   [self, session](std::exception_ptr failure) {
                     if (failure) self->error("connection task failed");
                     asio::post(self->strand, [self, session] { self->session_ended(session); });
                   });
  }
  // The set is checked again after each wake-up, since begin_shutdown also cancels the timer while
  // sessions may remain. Check and wait follow each other on the strand, so the last session
  // cannot end unnoticed between them.
  while (!sessions.empty()) {
    drained.expires_at(asio::steady_timer::time_point::max());
    co_await drained.async_wait(kNothrow);
  }
}

void HttpServer::Impl::session_ended(const std::shared_ptr<Session>& session) {
  sessions.erase(session);
  auto count = per_ip.find(session->ip);
  // With two connections from one address, the first to end leaves a count of 1 and the second
  // erases the entry.
  if (count != per_ip.end() && --count->second == 0) per_ip.erase(count);
  if (sessions.empty()) drained.cancel();
}

// Runs on the server's strand. Repeated calls do nothing, so sessions are told to close only once.
void HttpServer::Impl::begin_shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  for (const auto& session : sessions) {
    // `closing`, `busy` and the streams belong to the session's strand, so they are not touched
    // from here.
    asio::post(session->strand, [session] {
      session->closing = true;
      if (session->ws) {
        // An upgraded connection gets a close frame with 1001, the code for an endpoint going
        // away.
        asio::co_spawn(session->strand, ws_close(session->ws, 1001, "server shutting down"),
                       asio::detached);
      } else if (!session->busy) {
        // An idle connection is closed now; a busy one closes after its answer.
        session->lowest().close();
      }
    });
  }
  drained.cancel();
}

// Runs a connection from start to end. serve_requests just returns when it is finished; closing
// the socket is left to the code below.
asio::awaitable<void> HttpServer::Impl::run_session(std::shared_ptr<Session> session) {
  if (session->plain) {
    co_await serve_requests(session, *session->plain);
  } else {
    auto& lowest = session->lowest();
    // Limits the handshake, so a client that connects and stays silent is dropped.
    lowest.expires_after(options.head_timeout);
    auto [ec] = co_await session->secure->async_handshake(asio::ssl::stream_base::server, kNothrow);
    if (!ec) co_await serve_requests(session, *session->secure);
  }
  session->busy = false;
  // After an upgrade the session's own streams have been moved from, so the connection can only be
  // closed through the core.
  if (session->ws) {
    session->ws->abort("connection closed");
  } else {
    beast::error_code ignored;
    auto& socket = session->lowest().socket();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }
}

// Each turn of the loop handles one request: wait, read the head, let the filter and upgrade
// handler decide, read the body, call the handler, write the answer. Leaving the loop ends the
// connection.
template <class Stream>
asio::awaitable<void> HttpServer::Impl::serve_requests(std::shared_ptr<Session> session,
                                                       Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  // Kept across requests, because a client may send the next one before the current answer and its
  // bytes are then already here.
  beast::flat_buffer buffer;
  bool first = true;
  // A TLS connection keeps the deadline set before its handshake: with a head timeout of 30
  // seconds and a handshake of 4, its first head has 26 left.
  if (!session->secure) lowest.expires_after(options.head_timeout);
  while (!session->closing) {
    // Marks the connection as idle, which lets a shutdown close it right away.
    session->busy = false;
    if (!first) {
      // Idle between requests until the next one starts, then the head timeout.
      if (buffer.size() == 0) {
        // Only waited for when the buffer is empty; leftover bytes mean the next request has
        // already begun.
        lowest.expires_after(options.idle_timeout);
        auto [idle_error, n] = co_await stream.async_read_some(buffer.prepare(4096), kNothrow);
        if (idle_error) break;
        buffer.commit(n);
      }
      lowest.expires_after(options.head_timeout);
    }
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    parser.body_limit(boost::none);  // judged below from the header, then while reading
    auto [header_error, header_bytes] =
        co_await http::async_read_header(stream, buffer, parser, kNothrow);
    if (header_error) {
      // Ordinary ends, such as a closed connection, a timeout or a shutdown, get no answer. Other
      // errors are taken as a bad head and answered with 431 if it was too long, else 400.
      bool malformed =
          header_error != http::error::end_of_stream && header_error != asio::error::eof &&
          header_error != asio::error::operation_aborted && header_error != beast::error::timeout &&
          header_error != asio::error::connection_reset &&
          header_error != asio::error::bad_descriptor &&
          header_error != asio::ssl::error::stream_truncated;
      if (malformed && !session->closing) {
        http::response<http::string_body> bad{header_error == http::error::header_limit
                                                  ? http::status::request_header_fields_too_large
                                                  : http::status::bad_request,
                                              11};
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.body() = "malformed request";
        bad.keep_alive(false);
        bad.prepare_payload();
        lowest.expires_after(options.write_timeout);
        co_await http::async_write(stream, bad, kNothrow);
      }
      break;
    }
    // From here a shutdown lets the request finish instead of closing the socket.
    session->busy = true;

    auto& head = parser.get();
    HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) {
      request.headers.emplace_back(lower_ascii(field.name_string()), std::string(field.value()));
    }
    request.remote_ip = session->ip;
    unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    // The filter and handlers may take as long as they need. Each later read or write sets its own
    // deadline, and a WebSocket stream brings its own timeouts, with which this one must not
    // interfere.
    lowest.expires_never();

    std::optional<HttpResponse> early;
    // The filter sees the head only, as the body is still unread, and it runs before the upgrade
    // handler, so it can turn away upgrades too.
    if (options.head_filter) early = options.head_filter(request);
    if (!early && options.upgrade_handler && websocket::is_upgrade(head)) {
      std::optional<UpgradeDecision> decision;
      try {
        decision.emplace(co_await options.upgrade_handler(request));
      } catch (const std::exception& failure) {
        error("upgrade handler failed error={:?}", failure.what());
        early = HttpResponse::text(500, "internal error");
      }
      // A refusal is sent like a filter's answer; a handler that throws leads to a 500. Only a
      // decision without a refusal goes on to the WebSocket.
      if (decision && decision->refusal) early = std::move(decision->refusal);
      if (decision && !early) {
        // A shutdown may have begun while the upgrade handler was waiting.
        if (session->closing) break;
        co_await run_websocket(session, stream, parser.release(), std::move(request),
                               std::move(*decision));
        // The stream has been moved into the WebSocket, so the loop must not touch it again.
        co_return;
      }
    }
    if (early) {
      auto response = to_beast(std::move(*early), version);
      // The request body was never read; on a reused connection its bytes would be taken for the
      // next request.
      response.keep_alive(false);
      response.prepare_payload();
      lowest.expires_after(options.write_timeout);
      co_await http::async_write(stream, response, kNothrow);
      break;
    }

    auto length = parser.content_length();
    // With a limit of 1000, a Content-Length of 2000 is rejected without reading any body. A
    // chunked body has no length here and is caught by the parser's limit below.
    bool too_large = length && *length > options.max_body_bytes;
    if (!too_large) {
      // Such a client holds its body back until told to go on, so it is told only after the
      // announced length has passed the check.
      if (head[http::field::expect] == "100-continue" && !parser.is_done()) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        lowest.expires_after(options.write_timeout);
        co_await http::async_write(stream, proceed, kNothrow);
      }
      parser.body_limit(options.max_body_bytes);
      lowest.expires_after(options.body_timeout);
      auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, kNothrow);
      if (body_error == http::error::body_limit) {
        too_large = true;
      } else if (body_error) {
        // The request is incomplete, so the handler is not called and no answer is sent.
        break;
      }
    }
    lowest.expires_never();

    // Noted now, because the request is moved into the handler.
    bool head_only = request.method == "HEAD";
    HttpResponse answer;
    if (too_large) {
      keep_alive = false;  // the rest of the body is still on the wire
      // A handler that accepts oversized requests gets this flag and an empty body; otherwise the
      // client gets a 413.
      request.body_too_large = true;
    } else {
      request.body = std::move(parser.get().body());
    }
    if (too_large && !options.pass_oversized_to_handler) {
      answer = HttpResponse::text(413, "request body too large");
    } else {
      try {
        answer = co_await handler(std::move(request));
      } catch (const std::exception& failure) {
        error("request handler failed error={:?}", failure.what());
        answer = HttpResponse::text(500, "internal error");
      }
    }

    auto response = to_beast(std::move(answer), version);
    // `closing` is read after the handler has run, so a shutdown in the meantime makes this the
    // last answer on the connection.
    response.keep_alive(keep_alive && !session->closing);
    response.prepare_payload();
    beast::error_code write_error;
    lowest.expires_after(options.write_timeout);
    // For HEAD only the header goes out, but prepare_payload has already counted the body: a
    // handler's 500-byte body gives "content-length: 500" with no bytes after it.
    if (head_only) {
      http::response_serializer<http::string_body> serializer(response);
      std::tie(write_error, std::ignore) =
          co_await http::async_write_header(stream, serializer, kNothrow);
    } else {
      std::tie(write_error, std::ignore) = co_await http::async_write(stream, response, kNothrow);
    }
    if (write_error || !response.keep_alive()) break;
  }
}

// Moves the connection into a WebSocket core, completes the handshake from the request already
// read, runs the session coroutine and closes. It returns early if the handshake fails or a
// shutdown has begun.
template <class Stream>
asio::awaitable<void> HttpServer::Impl::run_websocket(std::shared_ptr<Session> session,
                                                      Stream& stream,
                                                      http::request<http::string_body> upgrade,
                                                      HttpRequest head, UpgradeDecision decision) {
  auto core = std::make_shared<WsCore>(session->strand);
  core->tls = session->tls;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    core->plain = std::make_unique<PlainWs>(std::move(stream));
  } else {
    core->secure = std::make_unique<SecureWs>(std::move(stream));
  }
  // Set before the handshake, because the streams were just moved: from now on a shutdown and the
  // final clean-up have to go through the core.
  session->ws = core;

  auto accept_on = [&](auto& ws) -> asio::awaitable<bool> {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kWebSocketCloseTimeout;
    // An idle timeout of 0 turns off both the timeout and the pings. Otherwise Beast pings a quiet
    // peer, so one that still answers is not dropped as idle.
    timeouts.idle_timeout = options.websocket_idle_timeout.count() > 0
                                ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      options.websocket_idle_timeout)
                                : websocket::stream_base::none();
    timeouts.keep_alive_pings = options.websocket_idle_timeout.count() > 0;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [protocol = decision.protocol](websocket::response_type& response) {
          // The header is left out when no subprotocol was selected.
          if (!protocol.empty()) response.set(http::field::sec_websocket_protocol, protocol);
        }));
    ws.read_message_max(options.max_websocket_message_bytes);
    auto [ec] = co_await ws.async_accept(upgrade, kNothrow);
    co_return !ec;
  };
  bool accepted = false;
  if (core->plain) {
    accepted = co_await accept_on(*core->plain);
  } else {
    accepted = co_await accept_on(*core->secure);
  }
  // Nothing to close politely here; run_session aborts the core.
  if (!accepted) co_return;
  core->protocol = decision.protocol;
  // A shutdown may have arrived during the handshake; the session coroutine is then never started.
  if (session->closing) {
    // The session ends either way; a failed close only means the peer is gone.
    (void)co_await ws_close(core, 1001, "server shutting down");
    co_return;
  }

  // Shared, so that tasks started by the session can keep the connection object and write through
  // it.
  auto connection = std::make_shared<WebSocketServerConnection>(core, std::move(head));
  try {
    // Whether the session returns or throws a standard exception, the close with 1000 below
    // follows.
    co_await decision.session(connection);
  } catch (const std::exception& failure) {
    error("websocket session failed error={:?}", failure.what());
  }
  (void)co_await ws_close(core, 1000, {});
}

HttpServer::HttpServer(asio::any_io_executor executor, HttpHandler handler,
                       HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() = default;

// Returns the port actually bound, so port 0 yields the one the system chose. Each step runs only
// if those before it succeeded, which keeps the first error in `ec`. A failure closes the acceptor
// again, and serve then has nothing to accept.
zuvo::Result<uint16_t, std::error_code> HttpServer::bind(const std::string& ip, uint16_t port) {
  beast::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ec) return std::make_error_code(std::errc::invalid_argument);
  tcp::endpoint endpoint(address, port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Has to precede the bind; it lets a restarted server take its port while old connections are
  // still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Keeps an IPv6 listener from claiming IPv4 as well, so that a separate IPv4 listener can use
  // the same port.
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    auto local = acceptor.local_endpoint(ec);
    if (!ec) return local.port();
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  return std::error_code(ec.value(), std::system_category());
}

// Moves the accept loop onto the server's strand, whatever executor the caller runs on, and
// resumes the caller when the loop has drained.
asio::awaitable<void> HttpServer::serve() {
  co_await asio::co_spawn(impl_->strand, impl_->accept_loop(), asio::use_awaitable);
}

void HttpServer::shutdown() {
  // Returns at once and may be called from another thread. The lambda's copy of `impl_` keeps the
  // state alive until the posted work has run; the end of serve tells when the sessions are gone.
  asio::post(impl_->strand, [impl = impl_] { impl->begin_shutdown(); });
}

}  // namespace kelmo::net
