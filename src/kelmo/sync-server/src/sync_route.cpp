/*
 * Turns one sync request into one HTTP answer and keeps no state of its own. answer_sync checks
 * the workspace id, decodes the body, hands its two parts to SyncService::exchange and encodes
 * what comes back. The first step that fails ends the request with a plain-text answer.
 */
#include "sync_route.h"

#include "kelmo/core/sync_envelope.h"

namespace kelmo::sync_server {

namespace {

// Gives a failed exchange its HTTP status. The final return serves unavailable; ok is listed to
// complete the switch, and answer_sync does not pass it here.
net::HttpResponse status_answer(ExchangeStatus status, const std::string& message) {
  switch (status) {
    case ExchangeStatus::not_found:
      return net::HttpResponse::text(404, message);
    case ExchangeStatus::bad_request:
      return net::HttpResponse::text(400, message);
    case ExchangeStatus::unavailable:
    case ExchangeStatus::ok:
      break;
  }
  return net::HttpResponse::text(503, message);
}

}  // namespace

SyncAnswer answer_sync(SyncService& service, std::string_view workspace_id, std::string_view body) {
  SyncAnswer answer;
  if (auto problem = validate_workspace_id(workspace_id)) {
    answer.response = net::HttpResponse::text(400, *problem);
    return answer;
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            body.size());
  auto envelope = decode_sync_envelope(bytes);
  if (!envelope) {
    answer.response = net::HttpResponse::text(400, envelope.error().message());
    return answer;
  }
  ExchangeResult result =
      service.exchange(workspace_id, envelope->version_vector, envelope->payload);
  if (result.status != ExchangeStatus::ok) {
    answer.response = status_answer(result.status, result.message);
    return answer;
  }
  // Set before the reply is encoded, so a push that was stored is still reported when encoding
  // fails and the client gets a 503.
  answer.stored_new = result.stored_new;
  SyncEnvelope reply{std::move(result.updates), std::move(result.server_version)};
  auto encoded = encode_sync_envelope(reply);
  if (!encoded) {
    // Only a version vector of over a megabyte fails; the client could not read it either.
    answer.response = net::HttpResponse::text(503, "server version vector is too large");
    return answer;
  }
  answer.response.status = 200;
  answer.response.headers = {{"content-type", "application/octet-stream"}};
  answer.response.body.assign(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  return answer;
}

}  // namespace kelmo::sync_server
