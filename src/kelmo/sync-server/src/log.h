#pragma once
// The sync server's logger: the one registered under "kelmo_sync_server" (the front end
// registers its own before starting the service), else a plain one on standard error.

#include <spdlog/spdlog.h>

namespace kelmo::sync_server {

inline constexpr const char* kLogTarget = "kelmo_sync_server";
spdlog::logger& logger();

}  // namespace kelmo::sync_server
