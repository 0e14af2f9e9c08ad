/*
 * Opens a workspace through a temporary copy, so that the file in the data directory is only read.
 * open_workspace_copy drives the rest: it locates the file, loads it into memory, writes the bytes
 * into a new TempFolder and opens the workspace there. Each step returns a ToolResult, and the
 * first failure ends the chain with an exit code and a message. Problems with the input path use
 * kExitUsage, later ones kExitFailure. Paths go through shown before they enter a message.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kelmo/core/persistence.h"
#include "tool_support.h"

namespace kelmo::tools {

std::string shown(const std::filesystem::path& path) { return terminal_safe(path.string()); }

// Replaces control characters with '?' so that printed text cannot steer the terminal: an escape
// byte followed by "[31m" becomes "?[31m". Newline is kept, tab is not, and other UTF-8 text
// passes unchanged.
std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';  // a C1 control character
      // The character takes two bytes in UTF-8, so the second is skipped and one '?' stands for
      // both: c2 9b gives "?", while c2 a0 is copied as it is.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ToolResult<std::shared_ptr<const std::vector<std::uint8_t>>> read_input_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Kept at once, before building the message can overwrite errno.
    const int err = errno;
    if (err == ENOENT) return fail(kExitUsage, shown(path) + ": no such file");
    return fail(kExitUsage, shown(path) + ": cannot be opened: " + std::strerror(err));
  }
  // Closes the descriptor on every return below, including the error ones.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail(kExitUsage, shown(path) + ": cannot be read: " + std::strerror(errno));
  // Opening a directory read-only succeeds, so the type has to be checked here. Other special
  // files are refused too: a device such as /dev/zero would never reach the end of the loop below.
  if (S_ISDIR(st.st_mode)) return fail(kExitUsage, shown(path) + ": is a directory, not a file");
  if (!S_ISREG(st.st_mode)) return fail(kExitUsage, shown(path) + ": is not a regular file");
  // One descriptor for the whole read: a file replaced meanwhile is read as it was opened.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  // The size only reserves memory. The loop reads until read returns 0, so a file that grows or
  // shrinks meanwhile yields the bytes actually read.
  bytes->reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(kExitUsage, shown(path) + ": cannot be read: " + std::strerror(errno));
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  return std::shared_ptr<const std::vector<std::uint8_t>>(std::move(bytes));
}

ToolResult<std::filesystem::path> workspace_file_of(const std::filesystem::path& data_dir) {
  // The error_code overloads turn a failed lookup into a returned message instead of an exception.
  std::error_code ec;
  const auto status = std::filesystem::status(data_dir, ec);
  if (!std::filesystem::exists(status))
    return fail(kExitUsage, shown(data_dir) + ": no such data directory");
  if (!std::filesystem::is_directory(status))
    return fail(kExitUsage, shown(data_dir) + ": is not a directory");
  const auto file = data_dir / "workspace.zuvo";
  if (!std::filesystem::exists(file, ec))
    return fail(kExitUsage, shown(file) + ": no such file (no workspace in this data directory)");
  return file;
}

std::string workspace_id_from_env() {
  const char* id = std::getenv("KELMO_WORKSPACE_ID");
  // A variable that is set but empty counts as unset.
  return id && *id ? id : "default";
}

ToolResult<TempFolder> TempFolder::create() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "kelmo-workspace-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern must be writable and afterwards holds
  // the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(kExitFailure,
                shown(base) + ": cannot make a temporary folder: " + std::strerror(errno));
  return TempFolder(pattern);
}

// An empty path_ means there is nothing to remove. The error_code overload keeps a failed removal
// from throwing out of the destructor; the failure is ignored.
TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ToolResult<std::unique_ptr<WorkspaceCopy>> open_workspace_copy(
    const std::filesystem::path& data_dir) {
  ZUVO_ASSIGN_OR_RETURN(const std::filesystem::path file, workspace_file_of(data_dir));
  ZUVO_ASSIGN_OR_RETURN(auto bytes, read_input_file(file));
  ZUVO_ASSIGN_OR_RETURN(TempFolder folder, TempFolder::create());
  if (auto written = atomic_write(folder.path() / "workspace.zuvo", *bytes); !written)
    return fail(kExitFailure, shown(folder.path()) +
                                  ": cannot copy the workspace file: " + written.error().message());
  auto config = KelmoConfig::for_data_dir(folder.path(), workspace_id_from_env());
  // From here on messages name the file in the data directory, which the user knows, and not the
  // temporary copy.
  if (!config) return fail(kExitFailure, shown(file) + ": " + config.error().message());
  auto ws = KelmoWorkspace::open(std::move(*config));
  if (!ws)
    return fail(kExitFailure, shown(file) + ": cannot be opened: " + ws.error().message() +
                                  " (kelmo-workspace verify tells more)");
  // The folder moves in with the workspace so that the copy stays on disk while the workspace is
  // in use. On the earlier returns the local folder is destroyed and takes the copy with it.
  return std::make_unique<WorkspaceCopy>(WorkspaceCopy{std::move(folder), std::move(*ws)});
}

}  // namespace kelmo::tools
