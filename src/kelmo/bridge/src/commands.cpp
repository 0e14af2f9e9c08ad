/*
 * Maps command names to coroutine handlers that turn a JSON body into a JSON answer or an
 * ApiError. find_command picks the handler; it decodes its payload first, then works on the shared
 * workspace under the workspace mutex. Commands that change page content announce their write to
 * the cache watcher beforehand and record the saved file's signature before releasing the mutex,
 * so the watcher does not report it as foreign. Host events go out after the mutex is released.
 * The two sync commands take no lock here, since the exchange they await does its own locking.
 */
#include "kelmo/bridge/commands.h"

#include <map>
#include <string>

#include "kelmo/bridge/host_events.h"
#include "kelmo/bridge/logging.h"
#include "kelmo/bridge/payloads.h"
#include "kelmo/bridge/sync_events.h"
#include "kelmo/bridge/sync_exchange.h"
#include "kelmo/bridge/sync_verify.h"
#include "kelmo/model/json_util.h"

namespace kelmo::bridge {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Parses the body as T and turns a decoding failure into a 400 that carries the decoder's message,
// so a malformed body ends the command before anything is locked or changed.
template <typename T>
zuvo::Result<T, ApiError> decode(const json& body) {
  auto decoded = decode_payload<T>(body);
  if (!decoded) return ApiError::bad_request(std::move(decoded.error().message));
  return std::move(*decoded);
}

// Declares `var` as the decoded payload, or ends the calling coroutine with the 400. It expands to
// several statements containing co_return, so it fits only at block level in a coroutine whose
// result accepts an ApiError. Handlers take `body` by reference and run it first: the caller must
// keep the JSON alive until then, and afterwards only the decoded copy is used. maybe_unused is
// for commands whose payload is empty and never read.
#define KELMO_DECODE(var, type, body)             \
  auto var##_result = decode<type>(body);         \
  if (!var##_result) co_return var##_result.error(); \
  [[maybe_unused]] type var = std::move(*var##_result)

json settings_json(const KelmoSettings& settings) {
  json out = json::object();
  to_json(out, settings);
  return out;
}

// For log lines: a present value is quoted and escaped, an absent one is the bare word None. A
// title of None therefore logs as "None" with quotes and cannot be confused with a missing title.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("{:?}", *value) : std::string("None");
}

asio::awaitable<CommandOutcome> get_settings(AppState state, const json& body,
                                             std::optional<uint32_t>) {
  KELMO_DECODE(payload, EmptyPayload, body);
  auto workspace = co_await state.runtime.workspace->lock();
  // The JSON is built before the lock guard is destroyed, so the settings cannot change under the
  // conversion.
  co_return settings_json(workspace->settings());
}

asio::awaitable<CommandOutcome> update_settings(AppState state, const json& body,
                                                std::optional<uint32_t> window_id) {
  KELMO_DECODE(payload, UpdateSettingsPayload, body);
  // Carries the result out of the locked block, so that the event and the answer below need no
  // mutex.
  KelmoSettings saved;
  {
    auto workspace = co_await state.runtime.workspace->lock();
    auto result = workspace->update_settings(payload.settings);
    // Leaving here releases the mutex through the guard and skips the event: the host hears only
    // of settings that were accepted.
    if (!result) co_return ApiError::from_core(result.error());
    saved = std::move(*result);
  }
  emit_workspace_changed(state.runtime, "settings_updated", std::nullopt, window_id);
  co_return settings_json(saved);
}

// Answers with the resulting settings but emits no event, unlike update_settings, so other windows
// are not told when a page is merely viewed.
asio::awaitable<CommandOutcome> update_last_viewed_page(AppState state, const json& body,
                                                        std::optional<uint32_t>) {
  KELMO_DECODE(payload, UpdateLastViewedPagePayload, body);
  auto workspace = co_await state.runtime.workspace->lock();
  auto result = workspace->update_last_viewed_page_id(payload.page_id);
  if (!result) co_return ApiError::from_core(result.error());
  co_return settings_json(*result);
}

// A model value as the answer's sorted-key JSON; a value the converter refuses is a 400.
template <typename T>
CommandOutcome answer(const T& value) {
  try {
    // Builds the JSON value only; turning it into text is left to the router.
    return to_sorted_json(value);
  } catch (const json::exception& error) {
    return ApiError::bad_request(error.what());
  }
}

// A workspace view as the answer, written out as its body text now; a value the writer refuses is
// a 400, as when the router writes an answer.
CommandOutcome view_text(const RuntimeState& runtime, const WorkspaceView& view) {
  try {
    // Serialises here rather than in the router. Both routes to this line, get_workspace and
    // view_answer, hold the workspace mutex, so the view is turned into text before another
    // command can change the workspace.
    return CommandAnswer::written(sorted_json_text(view, *runtime.summary_texts));
  } catch (const json::exception& error) {
    return ApiError::bad_request(error.what());
  }
}

// The view of the page `page()` names, as the answer.
template <typename PageOf>
zuvo::Result<CommandOutcome, ApiError> view_answer(const RuntimeState& runtime,
                                                   KelmoWorkspace& workspace, PageOf& page) {
  // `page()` is called at this point and not earlier, which lets create_page supply an id that
  // exists only once its mutation has run.
  auto rendered = workspace.view(page());
  // Two levels of failure: a view that cannot be rendered is the outer error, while a view the
  // JSON writer refuses is a 400 inside a successful result. In the second case a mutating command
  // still reaches finish_write, so the host learns of the change although the answer is a 400.
  if (!rendered) return ApiError::from_core(rendered.error());
  return view_text(runtime, *rendered);
}

// Runs `mutate` (a workspace mutation that saves the workspace file) under the workspace mutex,
// which the caller holds, as this process's own write: the watcher knows a write is under way, and
// the file's new signature is recorded right after the save, still under the mutex, because
// rendering the view can take longer than the watcher's settle delay. Then answers with the view
// of the page `page()` names; when that page is known before the mutation (`page_known`), the view
// is rendered and written out as text while the save writes the file. An error of the mutation or
// the view is the outer error.
template <typename Mutate, typename PageOf>
zuvo::Result<CommandOutcome, ApiError> write_and_view(const RuntimeState& runtime,
                                                      KelmoWorkspace& workspace, Mutate&& mutate,
                                                      PageOf&& page, bool page_known) {
  // Stays alive until the function returns, past the recording below. If the pending mark ended
  // before the signature was recorded, the watcher could find neither and report this save as
  // another process's.
  auto writing = begin_internal_cache_write(runtime);
  // Empty means that no view was rendered during the save; otherwise it holds the finished answer
  // or the view's error.
  std::optional<zuvo::Result<CommandOutcome, ApiError>> early;
  if (page_known) {
    workspace.run_while_saving([&] { early.emplace(view_answer(runtime, workspace, page)); });
  }
  auto result = mutate();
  // Removes the hook before any return. The lambda refers to `early` and `page` in this call's
  // frame, so a later save that still had it would write into a dead frame.
  workspace.run_while_saving(nullptr);
  // A failed mutation wins over a view that was already rendered: `early` is dropped, and the
  // caller never sees content that was not saved.
  if (!result) return ApiError::from_core(result.error());
  record_internal_cache_write(runtime);
  if (early) return std::move(*early);
  // Reached when the page was not known in advance, or when the mutation succeeded without the
  // hook being run.
  return view_answer(runtime, workspace, page);
}

// The end of a command that saved the workspace file, once the mutex is released: the write is
// recorded again, the host is told, and the answer goes out.
CommandOutcome finish_write(const AppState& state, CommandOutcome outcome, std::string_view kind,
                            const std::optional<std::string>& page_id,
                            std::optional<uint32_t> window_id) {
  // Must be called without the workspace mutex. The outcome passes through untouched, so a 400
  // from writing the answer is still returned after the event: the save itself did take place.
  record_internal_cache_write(state.runtime);
  emit_workspace_changed(state.runtime, kind, page_id, window_id);
  return outcome;
}

asio::awaitable<CommandOutcome> get_workspace(AppState state, const json& body,
                                              std::optional<uint32_t>) {
  KELMO_DECODE(payload, GetWorkspacePayload, body);
  auto workspace = co_await state.runtime.workspace->lock();
  // Picks up what other processes have saved before rendering. If the refresh fails, the command
  // fails too, rather than answering with a possibly outdated view.
  if (auto refreshed = workspace->refresh_from_disk(); !refreshed) {
    co_return ApiError::from_core(refreshed.error());
  }
  auto view = workspace->view(payload.page_id);
  if (!view) co_return ApiError::from_core(view.error());
  co_return view_text(state.runtime, *view);
}

asio::awaitable<CommandOutcome> read_note(AppState state, const json& body,
                                          std::optional<uint32_t>) {
  KELMO_DECODE(payload, ReadNotePayload, body);
  auto workspace = co_await state.runtime.workspace->lock();
  if (auto refreshed = workspace->refresh_from_disk(); !refreshed) {
    co_return ApiError::from_core(refreshed.error());
  }
  auto note = workspace->read_note(payload.page_id);
  if (!note) co_return ApiError::from_core(note.error());
  co_return answer(*note);
}

asio::awaitable<CommandOutcome> update_note(AppState state, const json& body,
                                            std::optional<uint32_t> window_id) {
  KELMO_DECODE(payload, UpdateNotePayload, body);
  // Logged before the update because the actions and the expected timestamp are moved into the
  // request below; afterwards their values could no longer be relied on.
  log::bridge()->info("bridge update_note start page_id={:?} actions={} expected_updated_at={}",
                      payload.page_id, payload.actions.size(),
                      optional_text(payload.expected_updated_at));
  NoteSnapshot note;
  {
    auto workspace = co_await state.runtime.workspace->lock();
    // Declared after the workspace guard and so destroyed before it: the pending mark ends while
    // the mutex is still held, after the signature has been recorded.
    auto writing = begin_internal_cache_write(state.runtime);
    // The update returns the note itself, so there is no view to render and write_and_view is not
    // used. page_id is copied, not moved, because the event needs it later.
    auto result = workspace->update_note(UpdateNoteRequest{
        payload.page_id, std::move(payload.actions), std::move(payload.expected_updated_at)});
    if (!result) co_return ApiError::from_core(result.error());
    record_internal_cache_write(state.runtime);
    note = std::move(*result);
  }
  co_return finish_write(state, answer(note), "page_updated", payload.page_id, window_id);
}

asio::awaitable<CommandOutcome> update_page(AppState state, const json& body,
                                            std::optional<uint32_t> window_id) {
  KELMO_DECODE(payload, UpdatePagePayload, body);
  log::bridge()->info("bridge update_page start page_id={:?} mutations={} expected_revision={}",
                      payload.page_id, payload.mutations.size(),
                      optional_text(payload.expected_revision));
  std::optional<CommandOutcome> outcome;
  {
    auto workspace = co_await state.runtime.workspace->lock();
    // The mutation moves the payload's lists away and can therefore run only once. page_id is
    // copied, since the view rendered during the save and the event afterwards both read it.
    auto rendered = write_and_view(
        state.runtime, *workspace,
        [&] {
          return workspace->update_page(UpdatePageRequest{payload.page_id,
                                                          std::move(payload.mutations),
                                                          std::move(payload.expected_revision)});
        },
        [&] { return std::optional<std::string>(payload.page_id); }, true);
    if (!rendered) co_return rendered.error();
    outcome.emplace(std::move(*rendered));
  }
  co_return finish_write(state, std::move(*outcome), "page_updated", payload.page_id, window_id);
}

asio::awaitable<CommandOutcome> update_page_blocks(AppState state, const json& body,
                                                   std::optional<uint32_t> window_id) {
  KELMO_DECODE(payload, UpdatePageBlocksPayload, body);
  log::bridge()->info(
      "bridge update_page_blocks start page_id={:?} blocks={} expected_updated_at={}",
      payload.page_id, payload.blocks.size(), optional_text(payload.expected_updated_at));
  std::optional<CommandOutcome> outcome;
  {
    auto workspace = co_await state.runtime.workspace->lock();
    // Same path as update_page, but the payload carries whole blocks and is checked against an
    // expected timestamp instead of a revision.
    auto rendered = write_and_view(
        state.runtime, *workspace,
        [&] {
          return workspace->update_page_blocks(UpdatePageBlocksRequest{
              payload.page_id, std::move(payload.blocks), std::move(payload.expected_updated_at)});
        },
        [&] { return std::optional<std::string>(payload.page_id); }, true);
    if (!rendered) co_return rendered.error();
    outcome.emplace(std::move(*rendered));
  }
  co_return finish_write(state, std::move(*outcome), "page_updated", payload.page_id, window_id);
}

asio::awaitable<CommandOutcome> create_page(AppState state, const json& body,
                                            std::optional<uint32_t> window_id) {
  KELMO_DECODE(payload, CreatePagePayload, body);
  log::bridge()->info("bridge create_page start title={}", optional_text(payload.title));
  std::optional<CommandOutcome> outcome;
  std::string page_id;
  {
    auto workspace = co_await state.runtime.workspace->lock();
    // Passes false for `page_known`: the id is filled in by the mutation, so a view rendered
    // during the save would be asked for an empty id. When creation fails, page_id stays empty but
    // is never used.
    auto rendered = write_and_view(
        state.runtime, *workspace,
        [&] {
          auto page = workspace->create_page(payload.title);
          if (page) page_id = page->id;
          return page;
        },
        [&] { return std::optional<std::string>(page_id); }, false);
    if (!rendered) co_return rendered.error();
    outcome.emplace(std::move(*rendered));
  }
  co_return finish_write(state, std::move(*outcome), "page_created", page_id, window_id);
}

asio::awaitable<CommandOutcome> delete_page(AppState state, const json& body,
                                            std::optional<uint32_t> window_id) {
  KELMO_DECODE(payload, DeletePagePayload, body);
  log::bridge()->info("bridge delete_page start page_id={:?}", payload.page_id);
  std::optional<CommandOutcome> outcome;
  {
    auto workspace = co_await state.runtime.workspace->lock();
    // Asks for a view without naming a page, as the deleted one can no longer be shown. That
    // choice does not depend on the mutation's result, so the view may be rendered during the
    // save. The event still names the deleted page.
    auto rendered = write_and_view(
        state.runtime, *workspace, [&] { return workspace->delete_page(payload.page_id); },
        [] { return std::optional<std::string>(); }, true);
    if (!rendered) co_return rendered.error();
    outcome.emplace(std::move(*rendered));
  }
  co_return finish_write(state, std::move(*outcome), "page_deleted", payload.page_id, window_id);
}

asio::awaitable<CommandOutcome> search_pages(AppState state, const json& body,
                                             std::optional<uint32_t>) {
  KELMO_DECODE(payload, SearchPagesPayload, body);
  auto workspace = co_await state.runtime.workspace->lock();
  if (auto refreshed = workspace->refresh_from_disk(); !refreshed) {
    co_return ApiError::from_core(refreshed.error());
  }
  co_return answer(workspace->search_pages(payload.query));
}

asio::awaitable<CommandOutcome> sync_now(AppState state, const json& body,
                                         std::optional<uint32_t> window_id) {
  KELMO_DECODE(payload, EmptyPayload, body);
  // The exchange takes the workspace mutex itself. Holding it here would make the exchange wait
  // for a lock its own caller keeps.
  auto report = co_await run_push_sync(state.runtime);
  if (!report) co_return ApiError::from_core(report.error());
  emit_workspace_changed(state.runtime, "workspace_synced", std::nullopt, window_id);
  co_return answer(*report);
}

asio::awaitable<CommandOutcome> pull_sync(AppState state, const json& body,
                                          std::optional<uint32_t> window_id) {
  KELMO_DECODE(payload, EmptyPayload, body);
  auto report = co_await run_pull_sync(state.runtime);
  if (!report) co_return ApiError::from_core(report.error());
  // Sent after every successful exchange, even an empty one: a pull answered with 404 reports
  // nothing sent or received, yet the host is still told.
  emit_workspace_changed(state.runtime, "workspace_synced", std::nullopt, window_id);
  co_return answer(*report);
}

asio::awaitable<CommandOutcome> verify_sync_server(AppState, const json& body,
                                                   std::optional<uint32_t>) {
  KELMO_DECODE(payload, VerifySyncServerPayload, body);
  // The bridge:: prefix is needed because this handler has the same name and would hide the
  // function meant. A failed check is still an ordinary answer with `ok` false, not an ApiError.
  SyncServerVerification verification =
      co_await bridge::verify_sync_server(payload.server_url, payload.sync_token);
  co_return answer(verification);
}

// Without a subscription the answer is JSON null, not an error or an empty object.
json subscription_json(const std::optional<SyncEventsSubscription>& subscription) {
  if (!subscription) return nullptr;
  return to_sorted_json(*subscription);
}

asio::awaitable<CommandOutcome> get_sync_events_subscription(AppState state, const json& body,
                                                             std::optional<uint32_t>) {
  KELMO_DECODE(payload, EmptyPayload, body);
  auto workspace = co_await state.runtime.workspace->lock();
  co_return subscription_json(workspace->sync_events_subscription());
}

asio::awaitable<CommandOutcome> start_sync_events_listener(AppState state, const json& body,
                                                           std::optional<uint32_t>) {
  KELMO_DECODE(payload, EmptyPayload, body);
  std::optional<SyncEventsSubscription> subscription;
  {
    auto workspace = co_await state.runtime.workspace->lock();
    // Copied out so that the workspace mutex is free again before the listener's lock is awaited.
    subscription = workspace->sync_events_subscription();
  }
  // Never held together with the workspace mutex.
  auto manager = co_await state.sync_events->lock();
  if (subscription) {
    // Makes repeated calls harmless: a listener already running for this subscription keeps its
    // connection. For a different one, the old listener is stopped before its url, protocols and
    // task are replaced.
    if (!manager->running(*subscription)) {
      manager->stop();
      manager->url = subscription->url;
      manager->protocols = subscription->protocols;
      manager->task =
          spawn_sync_events_listener(state.runtime.executor, state.runtime, *subscription);
    }
  } else {
    manager->stop();
    // With nothing to subscribe to, the host is told the state is "local" on every such call,
    // whether or not a listener had been running.
    emit_sync_connection_state(state.runtime, "local");
  }
  co_return subscription_json(subscription);
}

// Built once, on first use, and never changed, so concurrent lookups need no lock. The keys view
// string literals, which live as long as the process. A new command becomes reachable only through
// an entry here.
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

// The match is exact and case-sensitive. An unknown name gives nullptr, which the caller must
// check before calling the handler.
CommandHandler find_command(std::string_view name) {
  const auto& table = command_table();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// Names come in the map's sorted order, not the order of the table's text: create_page is first
// and verify_sync_server last. The views stay valid after the vector is gone.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : command_table()) names.push_back(entry.first);
  return names;
}

}  // namespace kelmo::bridge
