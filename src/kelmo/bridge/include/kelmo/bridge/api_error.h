#pragma once
// ApiError: what every handler returns on failure, sent as a plain-text body with its status.

#include <string>

#include "kelmo/bridge/http_types.h"
#include "kelmo/core/error.h"

namespace kelmo::bridge {

struct ApiError {
  std::string message;
  unsigned status = 400;

  static ApiError bad_request(std::string message) { return {std::move(message), 400}; }
  static ApiError not_found() { return {"unknown backend command", 404}; }
  static ApiError unauthorized() { return {"bridge authentication failed", 401}; }
  // Every core error is a 400 with its display text; logged at error level.
  static ApiError from_core(const KelmoError& error);

  HttpResponse into_response() const { return HttpResponse::text(status, message); }
};

}  // namespace kelmo::bridge
