#pragma once
// Plain request and response values passed between the HTTP server and its handlers, so that
// routing and handlers never see the HTTP library.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmo::net {

struct HttpRequest {
  std::string method;
  std::string target;
  // Names in lower case, in arrival order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body exceeded the limit and was not read (only seen by handlers that asked for it).
  bool body_too_large = false;
  // The peer's IP address as text ("127.0.0.1", "::1"); empty when unknown.
  std::string remote_ip;

  // First value of a header; `name` must be lower case.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return std::string_view(value);
    }
    return std::nullopt;
  }
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static HttpResponse text(unsigned status, std::string body) {
    return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
  }
  static HttpResponse json(unsigned status, std::string body) {
    return {status, {{"content-type", "application/json"}}, std::move(body)};
  }
  static HttpResponse empty(unsigned status) { return {status, {}, {}}; }
};

}  // namespace kelmo::net
