#pragma once
// The named events sent to the host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelmo/bridge/app_state.h"

namespace kelmo::bridge {

inline constexpr std::string_view kWorkspaceChangedEvent = "kelmo-workspace-changed";
inline constexpr std::string_view kSyncConnectionChangedEvent = "kelmo-sync-connection-changed";
inline constexpr std::string_view kSyncServerChangedEvent = "kelmo-sync-server-changed";

inline constexpr std::string_view kBridgeSource = "__kelmo_bridge__";
inline constexpr std::string_view kSyncServerSource = "__kelmo_sync_server__";
inline constexpr std::string_view kLocalCacheSource = "__kelmo_local_cache__";

// "electron-<id>" for a request from a host window, "__kelmo_bridge__" otherwise.
std::string source_label(std::optional<uint32_t> window_id);

void emit_workspace_changed(const RuntimeState& runtime, std::string_view kind,
                            const std::optional<std::string>& page_id,
                            std::optional<uint32_t> window_id);
void emit_workspace_changed_from_source(const RuntimeState& runtime, std::string_view label,
                                        std::string_view kind,
                                        const std::optional<std::string>& page_id,
                                        std::optional<uint32_t> window_id);
// state: "connected", "not_connected" or "local".
void emit_sync_connection_state(const RuntimeState& runtime, std::string_view state);
// A server message passed on unparsed as {"data": text}.
void emit_event(const RuntimeState& runtime, std::string_view name, const std::string& data);

}  // namespace kelmo::bridge
