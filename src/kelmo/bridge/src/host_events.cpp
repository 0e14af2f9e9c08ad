/*
 * Builds the JSON payloads of bridge events and hands them to the runtime's EventSender, and
 * records internal writes of the cache file in a slot of the runtime. Workspace changes go through
 * one function, whether the source label is given or derived from a window id.
 */
#include "kelmo/bridge/host_events.h"

namespace kelmo::bridge {

using nlohmann::json;

// Window 3 gives "electron-3". Window 0 still counts as a window, since the test is for presence
// and not for value.
std::string source_label(std::optional<uint32_t> window_id) {
  if (window_id) return "electron-" + std::to_string(*window_id);
  return std::string(kBridgeSource);
}

void emit_workspace_changed(const RuntimeState& runtime, std::string_view kind,
                            const std::optional<std::string>& page_id,
                            std::optional<uint32_t> window_id) {
  emit_workspace_changed_from_source(runtime, source_label(window_id), kind, page_id, window_id);
}

void emit_workspace_changed_from_source(const RuntimeState& runtime, std::string_view label,
                                        std::string_view kind,
                                        const std::optional<std::string>& page_id,
                                        std::optional<uint32_t> window_id) {
  json payload = json::object();
  payload["kind"] = kind;
  // Absent ids are sent as null, so receivers find the same four keys in each event.
  payload["pageId"] = page_id ? json(*page_id) : json(nullptr);
  payload["sourceWindowId"] = window_id ? json(*window_id) : json(nullptr);
  payload["sourceWindowLabel"] = label;
  runtime.events.emit_event(std::string(kWorkspaceChangedEvent), payload);
}

void emit_sync_connection_state(const RuntimeState& runtime, std::string_view state) {
  runtime.events.emit_event(std::string(kSyncConnectionChangedEvent), json{{"state", state}});
}

void emit_event(const RuntimeState& runtime, std::string_view name, const std::string& data) {
  runtime.events.emit_event(std::string(name), json{{"data", data}});
}

// The signature is taken from the cache path at the moment of the call, so call this after the
// write is complete.
void record_internal_cache_write(const RuntimeState& runtime) {
  if (runtime.last_internal_write) {
    runtime.last_internal_write->store(cache_file_signature(runtime.cache_path));
  }
}

InternalWriteSlot::PendingWrite begin_internal_cache_write(const RuntimeState& runtime) {
  return InternalWriteSlot::begin_write(runtime.last_internal_write);
}

}  // namespace kelmo::bridge
