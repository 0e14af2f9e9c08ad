#pragma once
// What the subcommands share: their failures (a one-line message and an exit status), reading
// the files they are given, a temporary folder, and a workspace opened on a copy of a data
// directory's file, so that reading it never disturbs a bridge running there.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelmo/core/workspace.h"
#include "kelmo/tools/cli.h"
#include "zuvo/common/result.h"

namespace kelmo::tools {

struct ToolError {
  int status = kExitFailure;
  std::string message;  // "PATH: what is wrong", one line
};

template <typename T>
using ToolResult = zuvo::Result<T, ToolError>;

inline zuvo::Unexpected<ToolError> fail(int status, std::string message) {
  return zuvo::Unexpected<ToolError>{ToolError{status, std::move(message)}};
}

// A path as messages show it.
std::string shown(const std::filesystem::path& path);

// The whole file; missing, not a regular file or unreadable: kExitUsage.
ToolResult<std::shared_ptr<const std::vector<std::uint8_t>>> read_input_file(
    const std::filesystem::path& path);

// The data directory's workspace file: kExitUsage when the folder or the file is missing.
ToolResult<std::filesystem::path> workspace_file_of(const std::filesystem::path& data_dir);

// The workspace id a bridge started from this environment would use.
std::string workspace_id_from_env();

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  static ToolResult<TempFolder> create();
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The workspace of `data_dir`, opened on a copy of its file in a temporary folder: any repair
// the open makes is saved there, never in the data directory.
struct WorkspaceCopy {
  TempFolder folder;
  KelmoWorkspace workspace;
};
ToolResult<std::unique_ptr<WorkspaceCopy>> open_workspace_copy(
    const std::filesystem::path& data_dir);

// Control characters of untrusted text (titles, ids) made harmless for a terminal.
std::string terminal_safe(std::string_view text);

}  // namespace kelmo::tools
