/*
 * Declares one function per subcommand, each taking arguments that are already parsed. Results go
 * to `out`, and the returned status becomes that of the process.
 */
#pragma once
// The subcommands. Each returns its exit status and writes its one-line failure to `err`.

#include <filesystem>
#include <iosfwd>
#include <vector>

namespace kelmo::tools {

int verify_command(const std::filesystem::path& file, bool json, std::ostream& out,
                   std::ostream& err);
int export_markdown_command(const std::filesystem::path& data_dir,
                            const std::filesystem::path& out_dir, std::ostream& out,
                            std::ostream& err);
int import_markdown_command(const std::filesystem::path& data_dir,
                            const std::vector<std::filesystem::path>& files, std::ostream& out,
                            std::ostream& err);
// The copy is checked after it is written, so a failure status can still leave a file at
// `out_file`.
int backup_command(const std::filesystem::path& data_dir, const std::filesystem::path& out_file,
                   std::ostream& out, std::ostream& err);
int dump_command(const std::filesystem::path& data_dir, std::ostream& out, std::ostream& err);

}  // namespace kelmo::tools
