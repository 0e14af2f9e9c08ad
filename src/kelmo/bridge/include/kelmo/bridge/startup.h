#pragma once
// The bridge's start-up sequence and its settings from the environment.

#include <optional>
#include <string>
#include <vector>

#include "kelmo/bridge/socket_address.h"
#include "zuvo/common/result.h"

namespace kelmo::bridge {

inline constexpr const char* kDefaultBind = "127.0.0.1:3999";

// A start-up failure: its message and the messages of its causes, outermost first.
struct StartupError {
  std::string message;
  std::vector<std::string> causes;
  // What the failure concerns, for a line of its own after the report: "address 127.0.0.1:3999",
  // "variable KELMO_BRIDGE_BIND", "data directory /home/u/.local/share/kelmo"...
  std::string concerning;
};

// The report printed when start-up fails: "Error: " and the message, a "Caused by: " line per
// cause, then "Concerning: " and what the failure concerns, when known. No trailing newline.
std::string startup_failure_report(const StartupError& error);

// KELMO_BRIDGE_BIND, else KELMO_DEV_BRIDGE_BIND, else the default; a value that is not UTF-8
// counts as unset. Parsed exactly as given.
zuvo::Result<SocketAddress, StartupError> bind_address_from_env();
// KELMO_BRIDGE_TOKEN trimmed of surrounding whitespace; nullopt when unset or blank.
std::optional<std::string> token_from_env();
// Loopback or authenticated; the error of a public bind without a token.
zuvo::Result<void, StartupError> check_exposure(const SocketAddress& address, bool has_token);

// Runs the bridge until an orderly shutdown (success) or a start-up failure.
zuvo::Result<void, StartupError> run_bridge();

}  // namespace kelmo::bridge
