// dump: the workspace as JSON: the view a host starts with (ids, page lists) and every page's
// full view.

#include <nlohmann/json.hpp>
#include <ostream>

#include "commands.h"
#include "tool_support.h"

namespace kelmo::tools {

int dump_command(const std::filesystem::path& data_dir, std::ostream& out, std::ostream& err) {
  auto copy = open_workspace_copy(data_dir);
  if (!copy) {
    err << "kelmo-workspace: " << copy.error().message << "\n";
    return copy.error().status;
  }
  KelmoWorkspace& ws = (*copy)->workspace;
  const std::filesystem::path file = data_dir / "workspace.zuvo";
  auto view = ws.view(std::nullopt);
  if (!view) {
    err << "kelmo-workspace: " << shown(file) << ": " << view.error().message() << "\n";
    return kExitFailure;
  }
  nlohmann::ordered_json j;
  j["workspace_id"] = view->workspace_id;
  j["index_page_id"] = view->index_page_id;
  j["all_pages"] = view->all_pages;
  j["recent_pages"] = view->recent_pages;
  j["pages"] = nlohmann::ordered_json::array();
  int status = kExitOk;
  for (const PageSummary& summary : view->all_pages) {
    auto page = ws.get_page(summary.id);
    if (!page) {
      err << "kelmo-workspace: page " << terminal_safe(summary.id)
          << " cannot be read, left out: " << page.error().message() << "\n";
      status = kExitFailure;
      continue;
    }
    j["pages"].push_back(*page);
  }
  // Text from the file that is not UTF-8 is written with replacement characters.
  out << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  return status;
}

}  // namespace kelmo::tools
