#pragma once
// Logging on standard error. Two targets: "kelmo_bridge" for the bridge's own lines and
// "kelmo_bridge::http" for the request-logging layer. Default filter: warn overall, info for
// both targets; SPDLOG_LEVEL replaces it when it parses.

#include <spdlog/logger.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelmo::bridge {

struct LogFilter {
  spdlog::level::level_enum global = spdlog::level::warn;
  std::map<std::string, spdlog::level::level_enum> targets;

  static LogFilter defaults();
  // "level" and "target=level" directives separated by commas; nullopt when any directive is
  // malformed or names an unknown level.
  static std::optional<LogFilter> parse(std::string_view text);
  spdlog::level::level_enum level_for(const std::string& target) const;
};

// Installs both loggers with the filter from SPDLOG_LEVEL (or the default) and colours unless
// NO_COLOR is non-empty. Safe to call more than once.
void install_logging();

namespace log {
inline constexpr const char* kBridgeTarget = "kelmo_bridge";
inline constexpr const char* kHttpTarget = "kelmo_bridge::http";
// Usable before install_logging (then at their default levels).
std::shared_ptr<spdlog::logger> bridge();
std::shared_ptr<spdlog::logger> http();
}  // namespace log

}  // namespace kelmo::bridge
