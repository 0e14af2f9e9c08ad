#pragma once
// The shared handles of the bridge. Copies are cheap: every member is a shared handle.
//
// Lock order when several are held: sync_lock, then the workspace mutex, then the core's file
// locks. The sync-events mutex is never held together with the workspace mutex; the internal
// write slot is a leaf.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "kelmo/bridge/cache_signature.h"
#include "kelmo/bridge/fair_mutex.h"
#include "kelmo/bridge/host_channel.h"
#include "kelmo/bridge/sync_events.h"
#include "kelmo/core/workspace.h"
#include "kelmo/model/views.h"

namespace kelmo::bridge {

struct RuntimeState {
  // Where background tasks (the sync-event listener) run.
  boost::asio::any_io_executor executor;
  std::filesystem::path cache_path;
  std::shared_ptr<AsyncGuarded<KelmoWorkspace>> workspace;
  std::shared_ptr<FairAsyncMutex> sync_lock;
  EventSender events;
  std::shared_ptr<InternalWriteSlot> last_internal_write;
  // The page summaries' text of the last workspace view answered; used under the workspace mutex.
  std::shared_ptr<SummaryTexts> summary_texts = std::make_shared<SummaryTexts>();
};

struct AppState {
  RuntimeState runtime;
  std::shared_ptr<AsyncGuarded<SyncEventsManager>> sync_events;
  // Absent: no authentication.
  std::shared_ptr<const std::string> token;
};

// Stores the workspace file's current signature as this process's own write. Call after the
// write, once the workspace mutex is released.
void record_internal_cache_write(const RuntimeState& runtime);
// Tells the watcher that an operation which may write the workspace file is running, so that a
// save it sees meanwhile waits for this process's record instead of counting as foreign. Take it
// once the workspace mutex is held; record the write before it goes.
InternalWriteSlot::PendingWrite begin_internal_cache_write(const RuntimeState& runtime);

}  // namespace kelmo::bridge
