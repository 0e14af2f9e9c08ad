#pragma once
// The command table: each command name maps to one small handler that decodes its payload,
// runs one operation under the locks it needs, tells the host what changed and answers JSON.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "kelmo/bridge/api_error.h"
#include "kelmo/bridge/app_state.h"
#include "zuvo/common/result.h"

namespace kelmo::bridge {

// The answer value; objects keep their keys in ascending byte order when written.
using CommandOutcome = zuvo::Result<nlohmann::json, ApiError>;

using CommandHandler = boost::asio::awaitable<CommandOutcome> (*)(
    AppState state, const nlohmann::json& body, std::optional<uint32_t> window_id);

// Exact, case-sensitive lookup; nullptr for an unknown name.
CommandHandler find_command(std::string_view name);

}  // namespace kelmo::bridge
