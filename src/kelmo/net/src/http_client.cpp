/*
 * Sends each HTTP request over a connection of its own and returns the answer or an error as a
 * value. A send checks its tokens and the URL, builds the request, creates an exchange on a new
 * strand and registers closers with the tokens. The exchange then connects, does the TLS handshake
 * if needed, writes the request and reads the answer. Cancelling posts an abort to the strand,
 * which closes the socket; the step then in progress returns the recorded reason. Failures up to
 * the response head fail the whole send, while a body failure is stored in the response beside the
 * status and headers.
 */
#include "kelmo/net/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "error_text.h"
#include "kelmo/net/url.h"
#include "tls_impl.h"
#include "transport.h"

namespace kelmo::net {

namespace http = boost::beast::http;
using namespace detail;

namespace {

constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
// Interim (1xx) answers skipped before the final one; a server sending more is misbehaving.
constexpr int kMaxInterimResponses = 8;

// One request on its own connection. Lives on its strand; closers post `abort` there.
struct Exchange : std::enable_shared_from_this<Exchange> {
  explicit Exchange(Strand strand) : strand(strand), resolver(strand) {}

  Strand strand;
  tcp::resolver resolver;
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> secure;
  std::shared_ptr<TlsContext> tls;  // outlives `secure`, which points into it
  AbortState abort_state;

  // One of the two streams must be in place; send_on creates it before registering any closer.
  beast::tcp_stream& lowest() { return plain ? *plain : secure->next_layer(); }

  // The reason is stored before anything is closed, so the coroutine woken by the close finds it
  // set.
  void abort(std::string reason) {
    abort_state.set(std::move(reason));
    resolver.cancel();
    lowest().close();
  }

  // The weak pointer keeps a token's callback list from prolonging the exchange. Cancelling may
  // happen on another thread, so the abort is posted to the strand that owns the streams.
  std::function<void()> closer(std::string reason) {
    return [weak = weak_from_this(), reason = std::move(reason)] {
      if (auto self = weak.lock()) {
        asio::post(self->strand, [self, reason] { self->abort(reason); });
      }
    };
  }

  // Members are destroyed in reverse order of declaration, so without the reset `tls` would be
  // released before `secure`.
  ~Exchange() {
    // Destroy the TLS stream before the context it refers to.
    secure.reset();
  }
};

template <class Stream>
asio::awaitable<zuvo::Result<ClientResponse, NetError>> exchange_on(
    Exchange& ex, Stream& stream, const http::request<http::string_body>& request,
    std::size_t max_body_bytes) {
  const AbortState& abort = ex.abort_state;
  auto [write_error, written] = co_await http::async_write(stream, request, kNothrow);
  // Checked before the I/O error, here and after each read, so that the caller sees the reason for
  // the abort and not the error that closing the socket caused.
  if (abort.aborted) co_return abort.error();
  if (write_error) co_return NetError{"sending the request failed: " + describe(write_error)};

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  // Each answer needs a fresh parser, but the buffer is kept: it may already hold the start of the
  // next answer.
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(kMaxResponseHeaderBytes);
    // Judged from the head below, so that a large Content-Length is a body error, not a head one.
    parser->body_limit(boost::none);
    // An answer to HEAD may announce a length but has no body; without the skip the parser would
    // wait for one.
    if (request.method() == http::verb::head) parser->skip(true);
    auto [head_error, head_bytes] =
        co_await http::async_read_header(stream, buffer, *parser, kNothrow);
    if (abort.aborted) co_return abort.error();
    if (head_error == http::error::end_of_stream) {
      co_return NetError{"the server closed the connection without answering"};
    }
    if (head_error) co_return NetError{"reading the response failed: " + describe(head_error)};
    unsigned status = parser->get().result_int();
    // A 101 ends the exchange of HTTP answers, so it counts as final. Eight other 1xx answers are
    // skipped (interim 0 to 7); a ninth is returned as it stands.
    if (status >= 200 || status == 101 || interim >= kMaxInterimResponses) break;
  }

  ClientResponse response;
  const auto& head = parser->get();
  response.status = head.result_int();
  response.reason = reason_phrase(response.status);
  // Repeated fields stay separate entries in the order received.
  for (const auto& field : head) {
    response.headers.emplace_back(lower_ascii(field.name_string()), std::string(field.value()));
  }

  auto length = parser->content_length();
  auto too_large = [&] {
    return NetError{"response body exceeds the limit of " + std::to_string(max_body_bytes) +
                    " bytes"};
  };
  // With a limit of 1000 and a Content-Length of 1500, no body is read, yet the caller still gets
  // status and headers.
  if (length && *length > max_body_bytes) {
    response.body_error = too_large();
  } else if (!parser->is_done()) {
    // A chunked body has no length to judge beforehand, so the parser enforces the limit while
    // reading.
    parser->body_limit(max_body_bytes);
    auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, *parser, kNothrow);
    if (abort.aborted) co_return abort.error();
    if (body_error == http::error::body_limit) {
      response.body_error = too_large();
    } else if (body_error) {
      response.body_error = NetError{"reading the response body failed: " + describe(body_error)};
    }
  }
  // A partly read body is dropped; the caller gets either the whole body or an error.
  if (!response.body_error) response.body = std::move(parser->get().body());
  co_return response;
}

// Owns a share of the exchange, so the streams live as long as this coroutine. The socket is
// closed on success, failure and exception alike.
asio::awaitable<zuvo::Result<ClientResponse, NetError>> run_exchange(
    std::shared_ptr<Exchange> ex, NetUrl url, http::request<http::string_body> request,
    std::size_t max_body_bytes) {
  try {
    auto connected = co_await connect_tcp(ex->resolver, ex->lowest(), url, ex->abort_state);
    // A placeholder that every branch below overwrites.
    zuvo::Result<ClientResponse, NetError> result = NetError{};
    if (!connected) {
      result = connected.error();
    } else if (ex->secure) {
      auto handshake = co_await tls_client_handshake(*ex->secure, url, ex->abort_state);
      if (!handshake) {
        result = handshake.error();
      } else {
        result = co_await exchange_on(*ex, *ex->secure, request, max_body_bytes);
      }
    } else {
      result = co_await exchange_on(*ex, *ex->plain, request, max_body_bytes);
    }
    ex->lowest().close();
    co_return result;
  } catch (const std::exception& error) {
    ex->lowest().close();
    co_return NetError{"http exchange failed: " + lower_first(error.what())};
  }
}

// Checks the method and headers before any connection is made, then turns the caller's request
// into a Beast message.
zuvo::Result<http::request<http::string_body>, NetError> build_request(const ClientRequest& in,
                                                                       const NetUrl& url) {
  if (!is_token(in.method)) return NetError{"invalid request method"};
  auto checked = check_headers(in.headers);
  if (!checked) return checked.error();

  http::request<http::string_body> request;
  request.version(11);
  auto verb = http::string_to_verb(in.method);
  // Beast refuses its `unknown` verb as a method, so methods it has no constant for are set as
  // text.
  if (verb == http::verb::unknown) {
    request.method_string(in.method);
  } else {
    request.method(verb);
  }
  request.target(url.target);
  request.set(http::field::host, url.host_header());
  for (const auto& header : in.headers) {
    auto name = lower_ascii(header.name);
    // These follow from the body and from the use of one connection per request; a caller's value
    // could contradict them.
    if (name == "content-length" || name == "transfer-encoding" || name == "connection") {
      return NetError{"header " + name + " is set by the client itself"};
    }
    if (name == "host") {
      // Replaces the host taken from the URL, whereas the insert below keeps repeated headers.
      request.set(http::field::host, header.value);
    } else {
      request.insert(header.name, header.value);
    }
  }
  request.keep_alive(false);
  request.body() = in.body;
  // An empty POST, PUT or PATCH still sends "content-length: 0"; an empty GET sends no length.
  bool body_expected =
      verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch;
  if (!in.body.empty() || body_expected) request.content_length(in.body.size());
  return request;
}

}  // namespace

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // An exact comparison: the stored names are lower-case, so `name` must be too. The first of
    // several equal fields wins.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// Shared with each running send, which may therefore outlast the client object.
struct HttpClient::Impl {
  Impl(asio::any_io_executor executor, std::shared_ptr<TlsContext> tls)
      : executor(std::move(executor)), tls(std::move(tls)), stop(std::make_shared<CancelToken>()) {}

  asio::any_io_executor executor;
  std::shared_ptr<TlsContext> tls;
  std::shared_ptr<CancelToken> stop;
};

HttpClient::HttpClient(asio::any_io_executor executor, std::shared_ptr<TlsContext> tls)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(tls))) {}

HttpClient::~HttpClient() = default;

// Final for this client: the token stays cancelled, so later sends fail with "client stopped".
void HttpClient::cancel_all() { impl_->stop->cancel(); }

namespace {

asio::awaitable<zuvo::Result<ClientResponse, NetError>> send_on(
    std::shared_ptr<HttpClient::Impl> impl, ClientRequest request,
    std::shared_ptr<CancelToken> cancel, HttpClientOptions options) {
  try {
    if (impl->stop->cancelled()) co_return NetError{"client stopped"};
    if (cancel && cancel->cancelled()) co_return NetError{"cancelled"};
    auto url = parse_net_url(request.url);
    if (!url) co_return url.error();
    if (url->scheme != "http" && url->scheme != "https") {
      co_return NetError{"invalid url: unsupported scheme \"" + url->scheme + "\""};
    }
    auto built = build_request(request, *url);
    if (!built) co_return built.error();

    auto ex = std::make_shared<Exchange>(asio::make_strand(impl->executor));
    if (url->tls()) {
      auto tls = impl->tls;
      if (!tls) {
        auto fallback = default_client_tls_context();
        if (!fallback) co_return fallback.error();
        tls = *fallback;
      }
      // The context is stored in the exchange before the stream that points into it is created.
      ex->tls = tls;
      ex->secure.emplace(ex->strand, tls->impl().context);
    } else {
      ex->plain.emplace(ex->strand);
    }
    // Registered only now because the closer needs a stream to close. A token cancelled since the
    // checks above runs its closer at once. Both registrations are locals, so the tokens forget
    // this request when the coroutine ends.
    auto stop_registration = impl->stop->on_cancel(ex->closer("client stopped"));
    CancelRegistration cancel_registration;
    if (cancel) cancel_registration = cancel->on_cancel(ex->closer("cancelled"));

    co_return co_await run_on(ex->strand,
                              run_exchange(ex, *url, std::move(*built), options.max_body_bytes));
  } catch (const std::exception& error) {
    co_return NetError{"http exchange failed: " + lower_first(error.what())};
  }
}

}  // namespace

// Not a coroutine itself: g++ 12 mishandles a braced temporary passed straight into a
// coroutine's by-value parameter, so the request is moved into one here.
asio::awaitable<zuvo::Result<ClientResponse, NetError>> HttpClient::send(
    ClientRequest request, std::shared_ptr<CancelToken> cancel, HttpClientOptions options) {
  return send_on(impl_, std::move(request), std::move(cancel), options);
}

}  // namespace kelmo::net
