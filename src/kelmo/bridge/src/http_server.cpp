#include "kelmo/bridge/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <set>

#include "kelmo/bridge/logging.h"
#include "kelmo/bridge/router.h"

namespace kelmo::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kReadTimeout = std::chrono::seconds(120);
constexpr size_t kMaxHeaderBytes = 16 * 1024;

tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.ip.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.ip.bytes.begin(), address.ip.bytes.end(), bytes.begin());
    return {asio::ip::address_v6(bytes), address.port};
  }
  asio::ip::address_v4::bytes_type bytes;
  std::copy(address.ip.bytes.begin(), address.ip.bytes.begin() + 4, bytes.begin());
  return {asio::ip::address_v4(bytes), address.port};
}

SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
  SocketAddress out;
  out.port = endpoint.port();
  if (endpoint.address().is_v6()) {
    out.ip.v6 = true;
    auto bytes = endpoint.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.ip.bytes.begin());
  } else {
    auto bytes = endpoint.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.ip.bytes.begin());
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

struct Session {
  explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Both only touched on the session's strand.
  bool busy = false;
  bool closing = false;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, HttpHandler handler, HeadFilter head_filter)
      : io(io),
        handler(std::move(handler)),
        head_filter(std::move(head_filter)),
        strand(asio::make_strand(io)),
        acceptor(strand),
        drained(strand) {}

  asio::io_context& io;
  HttpHandler handler;
  HeadFilter head_filter;
  // Guards the acceptor, the session set, `stopping` and the drain timer.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::set<std::shared_ptr<Session>> sessions;
  bool stopping = false;
  asio::steady_timer drained;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> run_session(std::shared_ptr<Session> session);
  void session_ended(const std::shared_ptr<Session>& session);
  void begin_shutdown();
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  auto self = shared_from_this();
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kNothrow);
    if (stopping || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      log::http()->warn("accept failed error={:?}", ec.message());
      asio::steady_timer pause(strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(kNothrow);
      continue;
    }
    auto session = std::make_shared<Session>(std::move(socket));
    sessions.insert(session);
    asio::co_spawn(session->stream.get_executor(), run_session(session),
                   [self, session](std::exception_ptr error) {
                     if (error) log::http()->error("connection task failed");
                     asio::post(self->strand, [self, session] { self->session_ended(session); });
                   });
  }
  while (!sessions.empty()) {
    drained.expires_at(asio::steady_timer::time_point::max());
    co_await drained.async_wait(kNothrow);
  }
}

void HttpServer::Impl::session_ended(const std::shared_ptr<Session>& session) {
  sessions.erase(session);
  if (sessions.empty()) drained.cancel();
}

void HttpServer::Impl::begin_shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  for (const auto& session : sessions) {
    asio::post(session->stream.get_executor(), [session] {
      session->closing = true;
      // An idle connection is closed now; a busy one closes after its answer.
      if (!session->busy) session->stream.socket().close();
    });
  }
  drained.cancel();
}

asio::awaitable<void> HttpServer::Impl::run_session(std::shared_ptr<Session> session) {
  auto& stream = session->stream;
  beast::flat_buffer buffer;
  while (!session->closing) {
    session->busy = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // judged below from the header, then while reading

    stream.expires_after(kReadTimeout);
    auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser,
                                                                         kNothrow);
    if (header_error) {
      bool malformed = header_error != http::error::end_of_stream &&
                       header_error != asio::error::eof &&
                       header_error != asio::error::operation_aborted &&
                       header_error != beast::error::timeout &&
                       header_error != asio::error::connection_reset &&
                       header_error != asio::error::bad_descriptor;
      if (malformed && !session->closing) {
        http::response<http::string_body> bad{
            header_error == http::error::header_limit ? http::status::request_header_fields_too_large
                                                      : http::status::bad_request,
            11};
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.body() = "malformed request";
        bad.keep_alive(false);
        bad.prepare_payload();
        co_await http::async_write(stream, bad, kNothrow);
      }
      break;
    }
    session->busy = true;

    auto& head = parser.get();
    HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) {
      request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    unsigned version = head.version();
    bool keep_alive = head.keep_alive();

    if (head_filter) {
      if (std::optional<HttpResponse> refused = head_filter(request)) {
        http::response<http::string_body> response{static_cast<http::status>(refused->status),
                                                   version};
        for (auto& [name, value] : refused->headers) response.insert(name, value);
        response.body() = std::move(refused->body);
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream, response, kNothrow);
        break;
      }
    }

    auto length = parser.content_length();
    bool too_large = length && *length > kMaxBodyBytes;
    if (!too_large) {
      if (head[http::field::expect] == "100-continue" && !parser.is_done()) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        co_await http::async_write(stream, proceed, kNothrow);
      }
      parser.body_limit(kMaxBodyBytes);
      auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, kNothrow);
      if (body_error == http::error::body_limit) {
        too_large = true;
      } else if (body_error) {
        break;
      }
    }
    stream.expires_never();
    if (too_large) {
      request.body_too_large = true;
      keep_alive = false;  // the rest of the body is still on the wire
    } else {
      request.body = std::move(parser.get().body());
    }

    bool head_only = request.method == "HEAD";
    HttpResponse answer;
    try {
      answer = co_await handler(std::move(request));
    } catch (const std::exception& error) {
      log::http()->error("request handler failed error={:?}", error.what());
      answer = HttpResponse::text(500, "internal error");
    }

    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    for (auto& [name, value] : answer.headers) response.insert(name, value);
    response.body() = std::move(answer.body);
    response.keep_alive(keep_alive && !session->closing);
    response.prepare_payload();
    beast::error_code write_error;
    if (head_only) {
      http::response_serializer<http::string_body> serializer(response);
      std::tie(write_error, std::ignore) =
          co_await http::async_write_header(stream, serializer, kNothrow);
    } else {
      std::tie(write_error, std::ignore) = co_await http::async_write(stream, response, kNothrow);
    }
    if (write_error || !response.keep_alive()) break;
  }
  session->busy = false;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

HttpServer::HttpServer(asio::io_context& io, HttpHandler handler, HeadFilter head_filter)
    : impl_(std::make_shared<Impl>(io, std::move(handler), std::move(head_filter))) {}

HttpServer::~HttpServer() = default;

zuvo::Result<SocketAddress, std::error_code> HttpServer::bind(const SocketAddress& address) {
  auto endpoint = to_endpoint(address);
  beast::error_code ec;
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    auto local = acceptor.local_endpoint(ec);
    if (!ec) return from_endpoint(local);
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  return std::error_code(ec.value(), std::system_category());
}

asio::awaitable<void> HttpServer::serve() {
  co_await asio::co_spawn(impl_->strand, impl_->accept_loop(), asio::use_awaitable);
}

void HttpServer::shutdown() {
  asio::post(impl_->strand, [impl = impl_] { impl->begin_shutdown(); });
}

}  // namespace kelmo::bridge
