#pragma once
// The kelmo-workspace command line: subcommands, their options and help, and exit statuses.

#include <iosfwd>
#include <string>
#include <vector>

namespace kelmo::tools {

// 0: done (or healthy), 1: failed (or damaged), 2: bad usage or a file that cannot be read.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs one invocation; `args` excludes the program name. Output goes to `out` and `err`, the
// progress line (when standard error is a terminal) to standard error.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string tool_version();

}  // namespace kelmo::tools
