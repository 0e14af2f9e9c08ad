#pragma once
// The single sync-event listener slot of the process. Idle until the listener lands: no task,
// no remembered subscription.

#include <optional>
#include <string>
#include <vector>

namespace kelmo::bridge {

struct SyncEventsManager {
  std::optional<std::string> url;
  std::vector<std::string> protocols;
};

}  // namespace kelmo::bridge
