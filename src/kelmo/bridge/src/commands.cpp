#include "kelmo/bridge/commands.h"

#include <map>
#include <string>

#include "kelmo/bridge/host_events.h"
#include "kelmo/bridge/logging.h"
#include "kelmo/bridge/payloads.h"

namespace kelmo::bridge {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

template <typename T>
zuvo::Result<T, ApiError> decode(const json& body) {
  auto decoded = decode_payload<T>(body);
  if (!decoded) return ApiError::bad_request(std::move(decoded.error().message));
  return std::move(*decoded);
}

#define KELMO_DECODE(var, type, body)             \
  auto var##_result = decode<type>(body);         \
  if (!var##_result) co_return var##_result.error(); \
  [[maybe_unused]] type var = std::move(*var##_result)

json settings_json(const KelmoSettings& settings) {
  json out = json::object();
  to_json(out, settings);
  return out;
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("{:?}", *value) : std::string("None");
}

// Commands whose workspace operation has not landed yet: the payload is decoded (so malformed
// requests are still refused as such), then the request is refused with a clear reason.
CommandOutcome not_available(std::string_view name) {
  return ApiError::bad_request("command not available yet: " + std::string(name));
}

asio::awaitable<CommandOutcome> get_settings(AppState state, const json& body,
                                             std::optional<uint32_t>) {
  KELMO_DECODE(payload, EmptyPayload, body);
  auto workspace = co_await state.runtime.workspace->lock();
  co_return settings_json(workspace->settings());
}

asio::awaitable<CommandOutcome> update_settings(AppState state, const json& body,
                                                std::optional<uint32_t> window_id) {
  KELMO_DECODE(payload, UpdateSettingsPayload, body);
  KelmoSettings saved;
  {
    auto workspace = co_await state.runtime.workspace->lock();
    auto result = workspace->update_settings(payload.settings);
    if (!result) co_return ApiError::from_core(result.error());
    saved = std::move(*result);
  }
  emit_workspace_changed(state.runtime, "settings_updated", std::nullopt, window_id);
  co_return settings_json(saved);
}

asio::awaitable<CommandOutcome> update_last_viewed_page(AppState state, const json& body,
                                                        std::optional<uint32_t>) {
  KELMO_DECODE(payload, UpdateLastViewedPagePayload, body);
  auto workspace = co_await state.runtime.workspace->lock();
  auto result = workspace->update_last_viewed_page_id(payload.page_id);
  if (!result) co_return ApiError::from_core(result.error());
  co_return settings_json(*result);
}

asio::awaitable<CommandOutcome> get_workspace(AppState, const json& body,
                                              std::optional<uint32_t>) {
  KELMO_DECODE(payload, GetWorkspacePayload, body);
  co_return not_available("get_workspace");
}

asio::awaitable<CommandOutcome> read_note(AppState, const json& body, std::optional<uint32_t>) {
  KELMO_DECODE(payload, ReadNotePayload, body);
  co_return not_available("read_note");
}

asio::awaitable<CommandOutcome> update_note(AppState, const json& body, std::optional<uint32_t>) {
  KELMO_DECODE(payload, UpdateNotePayload, body);
  log::bridge()->info("bridge update_note start page_id={:?} actions={} expected_updated_at={}",
                      payload.page_id, payload.actions.size(),
                      optional_text(payload.expected_updated_at));
  co_return not_available("update_note");
}

asio::awaitable<CommandOutcome> update_page(AppState, const json& body, std::optional<uint32_t>) {
  KELMO_DECODE(payload, UpdatePagePayload, body);
  log::bridge()->info("bridge update_page start page_id={:?} mutations={} expected_revision={}",
                      payload.page_id, payload.mutations.size(),
                      optional_text(payload.expected_revision));
  co_return not_available("update_page");
}

asio::awaitable<CommandOutcome> update_page_blocks(AppState, const json& body,
                                                   std::optional<uint32_t>) {
  KELMO_DECODE(payload, UpdatePageBlocksPayload, body);
  log::bridge()->info(
      "bridge update_page_blocks start page_id={:?} blocks={} expected_updated_at={}",
      payload.page_id, payload.blocks.size(), optional_text(payload.expected_updated_at));
  co_return not_available("update_page_blocks");
}

asio::awaitable<CommandOutcome> create_page(AppState, const json& body, std::optional<uint32_t>) {
  KELMO_DECODE(payload, CreatePagePayload, body);
  log::bridge()->info("bridge create_page start title={}", optional_text(payload.title));
  co_return not_available("create_page");
}

asio::awaitable<CommandOutcome> delete_page(AppState, const json& body, std::optional<uint32_t>) {
  KELMO_DECODE(payload, DeletePagePayload, body);
  log::bridge()->info("bridge delete_page start page_id={:?}", payload.page_id);
  co_return not_available("delete_page");
}

asio::awaitable<CommandOutcome> search_pages(AppState, const json& body,
                                             std::optional<uint32_t>) {
  KELMO_DECODE(payload, SearchPagesPayload, body);
  co_return not_available("search_pages");
}

asio::awaitable<CommandOutcome> sync_now(AppState, const json& body, std::optional<uint32_t>) {
  KELMO_DECODE(payload, EmptyPayload, body);
  co_return not_available("sync_now");
}

asio::awaitable<CommandOutcome> pull_sync(AppState, const json& body, std::optional<uint32_t>) {
  KELMO_DECODE(payload, EmptyPayload, body);
  co_return not_available("pull_sync");
}

asio::awaitable<CommandOutcome> verify_sync_server(AppState, const json& body,
                                                   std::optional<uint32_t>) {
  KELMO_DECODE(payload, VerifySyncServerPayload, body);
  co_return not_available("verify_sync_server");
}

asio::awaitable<CommandOutcome> get_sync_events_subscription(AppState, const json& body,
                                                             std::optional<uint32_t>) {
  KELMO_DECODE(payload, EmptyPayload, body);
  co_return not_available("get_sync_events_subscription");
}

asio::awaitable<CommandOutcome> start_sync_events_listener(AppState, const json& body,
                                                           std::optional<uint32_t>) {
  KELMO_DECODE(payload, EmptyPayload, body);
  co_return not_available("start_sync_events_listener");
}

const std::map<std::string_view, CommandHandler>& command_table() {
  static const std::map<std::string_view, CommandHandler> table{
      {"get_workspace", &get_workspace},
      {"get_settings", &get_settings},
      {"update_settings", &update_settings},
      {"update_last_viewed_page", &update_last_viewed_page},
      {"read_note", &read_note},
      {"update_note", &update_note},
      {"update_page", &update_page},
      {"update_page_blocks", &update_page_blocks},
      {"create_page", &create_page},
      {"delete_page", &delete_page},
      {"search_pages", &search_pages},
      {"sync_now", &sync_now},
      {"pull_sync", &pull_sync},
      {"verify_sync_server", &verify_sync_server},
      {"get_sync_events_subscription", &get_sync_events_subscription},
      {"start_sync_events_listener", &start_sync_events_listener},
  };
  return table;
}

}  // namespace

CommandHandler find_command(std::string_view name) {
  const auto& table = command_table();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace kelmo::bridge
