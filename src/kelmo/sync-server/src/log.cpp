#include "log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace kelmo::sync_server {

spdlog::logger& logger() {
  // Kept for the process's lifetime: the store's threads may log until the very end.
  static std::shared_ptr<spdlog::logger>* instance = [] {
    std::shared_ptr<spdlog::logger> found = spdlog::get(kLogTarget);
    if (!found) {
      found = std::make_shared<spdlog::logger>(
          kLogTarget, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
      found->set_level(spdlog::level::warn);
    }
    return new std::shared_ptr<spdlog::logger>(std::move(found));
  }();
  return **instance;
}

}  // namespace kelmo::sync_server
