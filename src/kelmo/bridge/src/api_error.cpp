/*
 * Turns a core failure into a bad-request answer with the core's own message, logging it first.
 */
#include "kelmo/bridge/api_error.h"

#include "kelmo/bridge/logging.h"

namespace kelmo::bridge {

ApiError ApiError::from_core(const KelmoError& error) {
  std::string message = error.message();
  log::bridge()->error("kelmo-core command failed error={:?}", message);
  return bad_request(std::move(message));
}

}  // namespace kelmo::bridge
