#include "kelmo/bridge/sync_exchange.h"

#include <cassert>
#include <mutex>

#include "kelmo/bridge/logging.h"

namespace kelmo::bridge {

namespace asio = boost::asio;

namespace {

std::mutex client_mutex;
std::optional<asio::any_io_executor> client_executor;
std::unique_ptr<net::HttpClient> client;

std::vector<net::Header> exchange_headers(const std::string& token,
                                          const std::string* client_instance_id) {
  std::vector<net::Header> headers;
  headers.emplace_back("authorization", "Bearer " + token, true);
  headers.emplace_back("content-type", "application/octet-stream");
  if (client_instance_id) headers.emplace_back("x-kelmo-client-instance-id", *client_instance_id);
  return headers;
}

}  // namespace

std::string url_for_display(std::string_view url) {
  // "scheme://user:password@host/..." loses everything up to the "@" of its authority.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority);
  const auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// One POST of an envelope. An answer with status 404 is given back as nothing when
// `not_found_is_answer` holds; every other status from 400 to 599 is an error.
asio::awaitable<KelmoResult<std::optional<std::vector<std::uint8_t>>>> post_envelope(
    const std::string& url, std::vector<net::Header> headers, const std::vector<std::uint8_t>& body,
    bool not_found_is_answer, std::shared_ptr<net::CancelToken> cancel) {
  net::ClientRequest request("POST", url, std::move(headers), as_text(body));
  auto response = co_await http_client().send(std::move(request), std::move(cancel));
  const std::string shown = url_for_display(url);
  if (!response) {
    co_return KelmoError::http("error sending request for url (" + shown +
                               "): " + response.error().message);
  }
  if (response->status == 404 && not_found_is_answer) {
    co_return std::optional<std::vector<std::uint8_t>>();
  }
  if (response->status >= 400 && response->status <= 599) {
    co_return KelmoError::http("HTTP status " + net::status_line(response->status) + " for url (" +
                               shown + ")");
  }
  if (response->body_error) {
    co_return KelmoError::http("error reading response body for url (" + shown +
                               "): " + response->body_error->message);
  }
  const std::string& text = response->body;
  co_return std::optional<std::vector<std::uint8_t>>(std::in_place, text.begin(), text.end());
}

}  // namespace

void install_http_client(asio::any_io_executor executor) {
  std::lock_guard guard(client_mutex);
  client_executor = std::move(executor);
}

net::HttpClient& http_client() {
  std::lock_guard guard(client_mutex);
  if (!client) {
    assert(client_executor && "install_http_client must run first");
    client = std::make_unique<net::HttpClient>(*client_executor);
  }
  return *client;
}

asio::awaitable<KelmoResult<std::vector<std::uint8_t>>> send_sync_push(
    const SyncPushRequest& request, std::shared_ptr<net::CancelToken> cancel) {
  auto answer = co_await post_envelope(request.url,
                                       exchange_headers(request.token, &request.client_instance_id),
                                       request.body, false, std::move(cancel));
  if (!answer) co_return answer.error();
  co_return std::move(**answer);
}

asio::awaitable<KelmoResult<std::optional<std::vector<std::uint8_t>>>> send_sync_pull(
    const SyncPullRequest& request, std::shared_ptr<net::CancelToken> cancel) {
  co_return co_await post_envelope(request.url, exchange_headers(request.token, nullptr),
                                   request.body, true, std::move(cancel));
}

asio::awaitable<KelmoResult<SyncReport>> apply_sync_answer(
    const RuntimeState& runtime, std::size_t sent_bytes, const std::vector<std::uint8_t>& answer) {
  auto workspace = co_await runtime.workspace->lock();
  auto writing = begin_internal_cache_write(runtime);
  auto report = workspace->apply_sync_response(sent_bytes, answer);
  record_internal_cache_write(runtime);
  co_return report;
}

asio::awaitable<KelmoResult<void>> reset_checkpoint(const RuntimeState& runtime) {
  auto workspace = co_await runtime.workspace->lock();
  co_return workspace->reset_sync_checkpoint();
}

asio::awaitable<KelmoResult<SyncReport>> run_push_sync(RuntimeState runtime) {
  FairLockGuard sync = co_await runtime.sync_lock->lock();
  log::bridge()->info("bridge push sync prepare");
  std::optional<KelmoResult<SyncPushRequest>> prepared;
  {
    auto workspace = co_await runtime.workspace->lock();
    prepared.emplace(workspace->prepare_sync_push());
  }
  if (!*prepared) co_return prepared->error();
  const SyncPushRequest& request = **prepared;
  log::bridge()->info("bridge push sync sending payload_bytes={} url={:?}", request.body.size(),
                      url_for_display(request.url));
  auto answer = co_await send_sync_push(request);
  if (!answer) co_return answer.error();
  auto report = co_await apply_sync_answer(runtime, request.body.size(), *answer);
  record_internal_cache_write(runtime);
  co_return report;
}

asio::awaitable<KelmoResult<std::optional<SyncReport>>> pull_exchange(
    const RuntimeState& runtime, std::shared_ptr<net::CancelToken> cancel) {
  std::optional<KelmoResult<SyncPullRequest>> prepared;
  {
    auto workspace = co_await runtime.workspace->lock();
    prepared.emplace(workspace->prepare_sync_pull());
  }
  if (!*prepared) co_return prepared->error();
  const SyncPullRequest& request = **prepared;
  auto answer = co_await send_sync_pull(request, std::move(cancel));
  if (!answer) co_return answer.error();
  if (!*answer) co_return std::optional<SyncReport>();
  auto report = co_await apply_sync_answer(runtime, request.body.size(), **answer);
  if (!report) co_return report.error();
  co_return std::optional<SyncReport>(*report);
}

asio::awaitable<KelmoResult<SyncReport>> run_pull_sync(RuntimeState runtime) {
  FairLockGuard sync = co_await runtime.sync_lock->lock();
  log::bridge()->info("bridge pull sync prepare");
  auto pulled = co_await pull_exchange(runtime);
  if (!pulled) co_return pulled.error();
  if (!*pulled) {
    // The server does not know this workspace: what the checkpoint says is no longer true.
    auto reset = co_await reset_checkpoint(runtime);
    if (!reset) co_return reset.error();
  }
  record_internal_cache_write(runtime);
  co_return pulled->value_or(SyncReport{0, 0});
}

}  // namespace kelmo::bridge
