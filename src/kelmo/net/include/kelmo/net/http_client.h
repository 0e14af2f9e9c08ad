#pragma once
// An HTTP/1.1 client for whole exchanges: connect (plain or TLS per URL), send one request, read
// the head and the whole body, close. No timeout of its own: callers cancel through a token, or
// stop every exchange at once with cancel_all() at shutdown.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelmo/net/cancel.h"
#include "kelmo/net/error.h"
#include "kelmo/net/tls.h"
#include "zuvo/common/result.h"

namespace kelmo::net {

struct Header {
  Header() = default;
  Header(std::string name, std::string value, bool sensitive = false)
      : name(std::move(name)), value(std::move(value)), sensitive(sensitive) {}

  std::string name;
  std::string value;
  bool sensitive = false;  // never logged nor put into an error message
};

// Constructors rather than an aggregate: g++ 12 corrupts a braced aggregate temporary written
// inside a co_await expression, as in `co_await client.send({"GET", url})`.
struct ClientRequest {
  ClientRequest() = default;
  ClientRequest(std::string method, std::string url, std::vector<Header> headers = {},
                std::string body = {})
      : method(std::move(method)),
        url(std::move(url)),
        headers(std::move(headers)),
        body(std::move(body)) {}

  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct ClientResponse {
  unsigned status = 0;
  std::string reason;  // the standard reason phrase of the status ("Service Unavailable")
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The head arrived but reading the body failed or exceeded the limit; `body` is then empty.
  std::optional<NetError> body_error;

  // First value of a header; `name` must be lower case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpClientOptions {
  std::size_t max_body_bytes = std::size_t{256} << 20;
};

// The standard reason phrase of a status code, empty for codes without one.
std::string reason_phrase(unsigned status);
// "503 Service Unavailable"; just the number for codes without a phrase.
std::string status_line(unsigned status);

class HttpClient {
 public:
  struct Impl;

  // `tls` null: the process-wide default client context, on first https use.
  explicit HttpClient(boost::asio::any_io_executor executor,
                      std::shared_ptr<TlsContext> tls = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // An error means no response at all: bad URL or header, resolve, connect, TLS, send or head
  // read failure, cancellation ("cancelled") or cancel_all ("client stopped"). A failure while
  // reading the body is reported in the response's body_error instead.
  boost::asio::awaitable<zuvo::Result<ClientResponse, NetError>> send(
      ClientRequest request, std::shared_ptr<CancelToken> cancel = nullptr,
      HttpClientOptions options = {});

  // Thread-safe. Ends every exchange in flight at once and makes later sends fail right away.
  void cancel_all();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelmo::net
