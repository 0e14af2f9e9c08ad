#pragma once
// The command table: each command name maps to one small handler that decodes its payload,
// runs one operation under the locks it needs, tells the host what changed and answers JSON.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelmo/bridge/api_error.h"
#include "kelmo/bridge/app_state.h"
#include "zuvo/common/result.h"

namespace kelmo::bridge {

// A command's answer: a JSON value, whose objects keep their keys in ascending byte order when
// written, or the text it was already written as (an answer rendered while the workspace file was
// being saved, so that nothing is left to do once the save is done).
class CommandAnswer {
 public:
  CommandAnswer(nlohmann::json value) : answer_(std::move(value)) {}  // NOLINT: implicit on purpose
  static CommandAnswer written(std::string text) {
    CommandAnswer out{nlohmann::json()};
    out.answer_ = std::move(text);
    return out;
  }

  // The body text; writing a value out throws nlohmann::json::exception when the writer refuses it.
  std::string text() && {
    if (auto* text = std::get_if<std::string>(&answer_)) return std::move(*text);
    return std::get<nlohmann::json>(answer_).dump();
  }

 private:
  std::variant<nlohmann::json, std::string> answer_;
};

using CommandOutcome = zuvo::Result<CommandAnswer, ApiError>;

using CommandHandler = boost::asio::awaitable<CommandOutcome> (*)(
    AppState state, const nlohmann::json& body, std::optional<uint32_t> window_id);

// Exact, case-sensitive lookup; nullptr for an unknown name.
CommandHandler find_command(std::string_view name);

// Every name of the command table, in ascending byte order.
std::vector<std::string_view> command_names();

}  // namespace kelmo::bridge
