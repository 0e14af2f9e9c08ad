/*
 * Owns the process's two loggers, one for the bridge and one for HTTP, and decides their levels.
 * The pair is created on first use with default levels and a shared stderr sink, so both can be
 * used before install_logging has run. install_logging then swaps the sink inside the same logger
 * objects and applies the filter from SPDLOG_LEVEL, so pointers handed out earlier follow the
 * change.
 */
#include "kelmo/bridge/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "kelmo/model/unicode.h"

namespace kelmo::bridge {

namespace {

std::optional<spdlog::level::level_enum> level_from_name(std::string_view name) {
  std::string lower;
  // Lowers ASCII letters only, independent of the locale, so "WARN" and "Warn" both match below.
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "error" || lower == "err") return spdlog::level::err;
  if (lower == "critical") return spdlog::level::critical;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// "2026-12-15T04:00:00.123456Z info kelmo_bridge: message field=value", in UTC.
std::unique_ptr<spdlog::formatter> line_formatter() {
  return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v",
                                                     spdlog::pattern_time_type::utc);
}

struct Loggers {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::shared_ptr<spdlog::logger> bridge;
  std::shared_ptr<spdlog::logger> http;
};

Loggers& loggers() {
  // A function-local static is initialised once even if several threads make the first call
  // together.
  static Loggers* instance = [] {
    auto* created = new Loggers;  // never destroyed: background threads may log at exit
    created->sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    created->sink->set_formatter(line_formatter());
    created->bridge = std::make_shared<spdlog::logger>(log::kBridgeTarget, created->sink);
    created->http = std::make_shared<spdlog::logger>(log::kHttpTarget, created->sink);
    auto filter = LogFilter::defaults();
    created->bridge->set_level(filter.level_for(log::kBridgeTarget));
    created->http->set_level(filter.level_for(log::kHttpTarget));
    return created;
  }();
  return *instance;
}

}  // namespace

LogFilter LogFilter::defaults() {
  LogFilter filter;
  filter.targets[log::kBridgeTarget] = spdlog::level::info;
  filter.targets[log::kHttpTarget] = spdlog::level::info;
  return filter;
}

// Reads comma-separated directives, each a bare level or target=level:
// "warn,kelmo_bridge::http=debug" sets global to warn and one target to debug. Empty directives
// are skipped, and a repeated target keeps its last level. One bad directive, or none at all,
// rejects the whole text. Parsing does not start from defaults(), so a target that no directive
// covers falls back to global.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view directive = trim_whitespace(text.substr(0, comma));
    if (!directive.empty()) {
      auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        auto level = level_from_name(directive);
        if (!level) return std::nullopt;
        filter.global = *level;
      } else {
        std::string_view target = trim_whitespace(directive.substr(0, equals));
        auto level = level_from_name(trim_whitespace(directive.substr(equals + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.targets[std::string(target)] = *level;
      }
      any = true;
    }
    // Must come before the remove_prefix: npos + 1 wraps to 0, so the text would never shrink and
    // the loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

spdlog::level::level_enum LogFilter::level_for(const std::string& target) const {
  // The most specific directive wins: "kelmo_bridge" also covers "kelmo_bridge::http".
  std::optional<spdlog::level::level_enum> best;
  size_t best_length = 0;
  for (const auto& [name, level] : targets) {
    // A shared prefix is not enough, the "::" must follow it: "kelmo_bridge" does not cover
    // "kelmo_bridge2::http".
    bool covers = target == name || (target.size() > name.size() + 1 &&
                                     target.compare(0, name.size(), name) == 0 &&
                                     target.compare(name.size(), 2, "::") == 0);
    if (covers && (!best || name.size() > best_length)) {
      best = level;
      best_length = name.size();
    }
  }
  return best.value_or(global);
}

void install_logging() {
  auto& state = loggers();
  // Serialises installs only. Logging calls read the sink list without this lock, so install
  // before other threads log.
  std::lock_guard lock(state.mutex);
  // Colours only for a person at a terminal: a log file or a host's pipe gets plain text.
  const char* no_color = std::getenv("NO_COLOR");
  bool colours = (no_color == nullptr || no_color[0] == '\0') && ::isatty(STDERR_FILENO) == 1;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      colours ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_formatter(line_formatter());
  state.bridge->sinks() = {sink};
  state.http->sinks() = {sink};
  state.sink = sink;

  LogFilter filter = LogFilter::defaults();
  if (const char* env = std::getenv("SPDLOG_LEVEL")) {
    if (auto parsed = LogFilter::parse(env)) filter = *parsed;
  }
  state.bridge->set_level(filter.level_for(log::kBridgeTarget));
  state.http->set_level(filter.level_for(log::kHttpTarget));
  // Trace is the lowest level, so every message written is flushed at once.
  state.bridge->flush_on(spdlog::level::trace);
  state.http->flush_on(spdlog::level::trace);
}

namespace log {
std::shared_ptr<spdlog::logger> bridge() { return loggers().bridge; }
std::shared_ptr<spdlog::logger> http() { return loggers().http; }
}  // namespace log

}  // namespace kelmo::bridge
