#pragma once
// Plain request and response values passed between the HTTP server and the router, so that
// routing and commands never see the HTTP library.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmo::bridge {

struct HttpRequest {
  std::string method;
  std::string target;
  // Names in lower case, in arrival order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body exceeded the limit and was not read.
  bool body_too_large = false;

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

}  // namespace kelmo::bridge
