#pragma once
// Tells the host when another process saved the workspace file, so that it reloads what it
// shows. This process's own saves are recognised by the signature recorded right after them.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "kelmo/bridge/app_state.h"

namespace kelmo::bridge {

// Events closer than this to the last reported change are dropped.
inline constexpr std::chrono::milliseconds kCacheQuietPeriod{100};
// Wait before reading the signature: lets the writer finish and this process record its write.
inline constexpr std::chrono::milliseconds kCacheSettleDelay{20};

// True when `event_path` names the cache file: equal component by component, or the same final
// file name.
bool event_matches_cache_path(const std::filesystem::path& event_path,
                              const std::filesystem::path& cache_path);

// Starts the detached watcher thread on the cache file's directory and returns at once. Every
// failure inside is a warning; the bridge runs on without a watcher.
void start_local_cache_watcher(const RuntimeState& runtime,
                               const std::filesystem::path& cache_path,
                               std::shared_ptr<InternalWriteSlot> last_internal_write);

}  // namespace kelmo::bridge
