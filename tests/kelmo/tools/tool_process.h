#pragma once
// Runs the built kelmo-workspace as a user does, and builds workspace files to run it on.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelmo/core/workspace.h"

namespace kelmo::tools::testing {

struct ToolRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// $KELMO_BIN_DIR/kelmo-workspace with `args`, this process's environment plus `env`.
ToolRun run_tool(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A workspace opened on `data_dir` with the core (creating it when missing).
KelmoWorkspace open_workspace(const std::filesystem::path& data_dir);

// A block input of `kind` holding `text`, optionally with marks on all of it.
BlockInput block(std::string kind, std::string text, std::vector<InlineMarkInput> marks = {});

}  // namespace kelmo::tools::testing
