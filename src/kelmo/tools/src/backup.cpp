// backup: a copy of the workspace file taken under its lock (so that no save is half-way), written
// atomically, then checked as verify checks a file.

#include <ostream>

#include "commands.h"
#include "kelmo/core/persistence.h"
#include "kelmo/tools/verify.h"
#include "tool_support.h"

namespace kelmo::tools {

int backup_command(const std::filesystem::path& data_dir, const std::filesystem::path& out_file,
                   std::ostream& out, std::ostream& err) {
  auto file = workspace_file_of(data_dir);
  if (!file) {
    err << "kelmo-workspace: " << file.error().message << "\n";
    return file.error().status;
  }
  std::error_code ec;
  if (std::filesystem::equivalent(*file, out_file, ec)) {
    err << "kelmo-workspace: " << shown(out_file) << ": is the workspace file itself\n";
    return kExitUsage;
  }
  if (std::filesystem::is_directory(out_file, ec)) {
    err << "kelmo-workspace: " << shown(out_file) << ": is a directory; name the backup file\n";
    return kExitUsage;
  }

  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  {
    // Held only for the read: a bridge waits for it no longer than that.
    auto lock = FileLock::exclusive(*file);
    if (!lock) {
      err << "kelmo-workspace: " << shown(lock_path_for(*file))
          << ": cannot be locked: " << lock.error().message() << "\n";
      return kExitFailure;
    }
    auto read = read_input_file(*file);
    if (!read) {
      err << "kelmo-workspace: " << read.error().message << "\n";
      return read.error().status;
    }
    bytes = std::move(*read);
  }
  if (auto written = atomic_write(out_file, *bytes); !written) {
    err << "kelmo-workspace: " << shown(out_file)
        << ": cannot be written: " << written.error().message() << "\n";
    return kExitFailure;
  }

  // What was written, read back.
  auto copy = read_input_file(out_file);
  if (!copy) {
    err << "kelmo-workspace: " << copy.error().message << "\n";
    return kExitFailure;
  }
  Progress progress = Progress::on_terminal(stderr);
  const VerifyReport report = verify_snapshot(*copy, out_file.string(), progress);
  out << "backed up " << shown(*file) << " to " << shown(out_file) << " (" << bytes->size()
      << " bytes)\n"
      << verify_report_text(report);
  if (!report.healthy()) {
    err << "kelmo-workspace: " << shown(out_file)
        << ": the copy is damaged (see above); so is the workspace file it was taken from\n";
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kelmo::tools
