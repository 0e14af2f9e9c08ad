#pragma once
// Push and pull exchanges with the sync server: the workspace prepares the request and applies
// the answer under the workspace mutex; the network part runs without it, so editing goes on
// while the server answers. Every exchange of the process holds the sync lock throughout.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kelmo/bridge/app_state.h"
#include "kelmo/core/error.h"
#include "kelmo/core/sync.h"
#include "kelmo/net/cancel.h"
#include "kelmo/net/http_client.h"

namespace kelmo::bridge {

// The process-wide HTTP client, shared by every exchange and by verification. Made on first use
// on the executor given to install_http_client at start-up.
net::HttpClient& http_client();
void install_http_client(boost::asio::any_io_executor executor);

// The POST of a push; its answer's body, or an Http error naming the status or failure and the
// URL. `cancel` ends it at once.
boost::asio::awaitable<KelmoResult<std::vector<std::uint8_t>>> send_sync_push(
    const SyncPushRequest& request, std::shared_ptr<net::CancelToken> cancel = nullptr);
// The POST of a pull; nothing when the server does not know the workspace (404).
boost::asio::awaitable<KelmoResult<std::optional<std::vector<std::uint8_t>>>> send_sync_pull(
    const SyncPullRequest& request, std::shared_ptr<net::CancelToken> cancel = nullptr);

// The URL without any user name or password in its authority: how URLs appear in logs and
// error texts.
std::string url_for_display(std::string_view url);

// The whole exchanges, under the sync lock. A pull the server answers with 404 clears the
// checkpoint and reports nothing sent or received.
boost::asio::awaitable<KelmoResult<SyncReport>> run_push_sync(RuntimeState runtime);
boost::asio::awaitable<KelmoResult<SyncReport>> run_pull_sync(RuntimeState runtime);

// Prepares a pull, sends it and applies the answer (the caller holds the sync lock): the report,
// or nothing when the server does not know the workspace (the checkpoint is left to the caller).
boost::asio::awaitable<KelmoResult<std::optional<SyncReport>>> pull_exchange(
    const RuntimeState& runtime, std::shared_ptr<net::CancelToken> cancel = nullptr);

// Under the workspace mutex, as this process's own write of the workspace file.
boost::asio::awaitable<KelmoResult<SyncReport>> apply_sync_answer(
    const RuntimeState& runtime, std::size_t sent_bytes, const std::vector<std::uint8_t>& answer);
boost::asio::awaitable<KelmoResult<void>> reset_checkpoint(const RuntimeState& runtime);

}  // namespace kelmo::bridge
