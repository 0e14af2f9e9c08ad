// export-markdown: every page of a workspace as a CommonMark file, the index page's file ending
// in a list of every other page.

#include <map>
#include <ostream>

#include "commands.h"
#include "kelmo/core/persistence.h"
#include "kelmo/tools/markdown.h"
#include "kelmo/tools/progress.h"
#include "tool_support.h"

namespace kelmo::tools {

// Exports from a copy of the workspace, so the pages stay the same throughout the run. File names
// for all pages are assigned before the first is rendered, because a page may link to one that
// comes later in the list. Each page is then read, rendered and written in turn: an unreadable one
// is reported and skipped, while a failed write ends the export and leaves the files already
// written.
int export_markdown_command(const std::filesystem::path& data_dir,
                            const std::filesystem::path& out_dir, std::ostream& out,
                            std::ostream& err) {
  std::error_code ec;
  if (std::filesystem::exists(out_dir, ec) && !std::filesystem::is_directory(out_dir, ec)) {
    err << "kelmo-workspace: " << shown(out_dir) << ": is not a directory\n";
    return kExitUsage;
  }
  auto copy = open_workspace_copy(data_dir);
  if (!copy) {
    err << "kelmo-workspace: " << copy.error().message << "\n";
    return copy.error().status;
  }
  KelmoWorkspace& ws = (*copy)->workspace;
  auto index_id = ws.index_page_id();
  auto pages = ws.list_pages();
  if (!index_id || !pages) {
    err << "kelmo-workspace: " << shown(data_dir / "workspace.zuvo")
        << ": the pages cannot be listed: "
        << (index_id ? pages.error() : index_id.error()).message() << "\n";
    return kExitFailure;
  }
  // names[i] belongs to (*pages)[i]. The map and the export loop both rely on that pairing, so the
  // page list must not be filtered or reordered after this.
  const std::vector<std::string> names = assign_page_files(*pages, *index_id);
  std::map<std::string, std::string, std::less<>> file_of_id;
  for (std::size_t i = 0; i < pages->size(); ++i) file_of_id[(*pages)[i].id] = names[i];
  // Gives nullopt for an id that is not in the page list. It refers to file_of_id by reference, so
  // the map must outlive it.
  const PageFileLookup file_of = [&](std::string_view id) -> std::optional<std::string> {
    auto it = file_of_id.find(id);
    if (it == file_of_id.end()) return std::nullopt;
    return it->second;
  };

  // An existing directory makes this return false without an error, so `ec` is tested and not the
  // result.
  std::filesystem::create_directories(out_dir, ec);
  if (ec) {
    err << "kelmo-workspace: " << shown(out_dir) << ": cannot be created: " << ec.message() << "\n";
    return kExitFailure;
  }
  Progress progress = Progress::on_terminal(stderr);
  int status = kExitOk;
  std::size_t written = 0;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    progress.update("exporting pages", i, pages->size());
    const PageSummary& summary = (*pages)[i];
    auto page = ws.get_page(summary.id);
    if (!page) {
      // Erases the progress line first, or the message would be appended to it on a terminal.
      progress.clear();
      err << "kelmo-workspace: page " << terminal_safe(summary.id) << " (\""
          << terminal_safe(summary.title)
          << "\") cannot be read, not exported: " << page.error().message() << "\n";
      status = kExitFailure;
      continue;
    }
    std::string text = render_page_markdown(*page, file_of);
    if (summary.id == *index_id) {
      const std::string list = render_page_list(*pages, *index_id, file_of);
      if (!list.empty()) text += "\n" + list;
    }
    // Written as a new file renamed into place: a link planted under the same name is replaced,
    // never followed out of the folder.
    const auto target = out_dir / names[i];
    if (auto ok = atomic_write(target, text); !ok) {
      progress.clear();
      err << "kelmo-workspace: " << shown(target) << ": cannot be written: " << ok.error().message()
          << "\n";
      return kExitFailure;
    }
    // Counts stored files only: with five pages, one of them unreadable, the summary says 4 and
    // the status is still kExitFailure.
    ++written;
  }
  progress.clear();
  out << "exported " << written << (written == 1 ? " page" : " pages") << " to " << shown(out_dir)
      << " (index: " << shown(out_dir / "index.md") << ")\n";
  return status;
}

}  // namespace kelmo::tools
