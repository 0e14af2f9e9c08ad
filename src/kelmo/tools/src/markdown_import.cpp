// import-markdown: one page per Markdown file, written through the workspace's own operations
// under its file lock, as any other process edits it (a bridge on the same data directory merges
// the edit and tells its host).
//
// All files are read before anything is written. The pages are created first, in one locked
// step, so that links between the imported files find their pages; then each page's blocks are
// stored with update_page_blocks. A file titled "Index" (the index page's title, which an open
// would take away from any other page) goes into the index page: in place of its content when it
// holds none, else after it.

#include <algorithm>
#include <map>
#include <ostream>

#include "commands.h"
#include "kelmo/core/persistence.h"
#include "kelmo/model/block_input.h"
#include "kelmo/model/block_kind.h"
#include "kelmo/model/title.h"
#include "kelmo/model/unicode.h"
#include "kelmo/tools/markdown.h"
#include "kelmo/tools/progress.h"
#include "tool_support.h"

namespace kelmo::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexTitle = "Index";

struct SourceFile {
  fs::path path;
  fs::path canonical;
  std::string text;
  std::string title;
  bool into_index = false;
  std::string page_id;
};

fs::path canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : c;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local file a link destination names, relative to the folder of the file holding the link;
// nullopt for a URL with a scheme (https:, mailto:, file: ...) or an empty destination.
std::optional<fs::path> local_target(std::string_view destination, const fs::path& folder) {
  destination = destination.substr(0, destination.find_first_of("#?"));
  if (destination.empty()) return std::nullopt;
  // A scheme: a letter, then letters, digits, "+", "." or "-", then ":".
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t k = 0;
  if (is_alpha(destination[0])) {
    while (k < destination.size() &&
           (is_alpha(destination[k]) || (destination[k] >= '0' && destination[k] <= '9') ||
            destination[k] == '+' || destination[k] == '.' || destination[k] == '-'))
      ++k;
    if (k < destination.size() && destination[k] == ':') return std::nullopt;
  }
  std::string decoded;
  for (std::size_t i = 0; i < destination.size(); ++i) {
    if (destination[i] == '%' && i + 2 < destination.size() && hex_value(destination[i + 1]) >= 0 &&
        hex_value(destination[i + 2]) >= 0) {
      decoded +=
          static_cast<char>(hex_value(destination[i + 1]) * 16 + hex_value(destination[i + 2]));
      i += 2;
    } else {
      decoded += destination[i];
    }
  }
  fs::path p(decoded);
  return canonical_path(p.is_absolute() ? p : folder / p);
}

// Valid UTF-8 (ill-formed bytes become U+FFFD), as every title must be.
std::string valid_utf8(std::string_view text) { return from_chars(to_chars(text)); }

bool holds_nothing(const PageView& page) {
  for (const BlockView& b : page.blocks) {
    if (block_kind_from_storage(b.kind) == BlockKind::Title) continue;
    if (block_kind_from_storage(b.kind) != BlockKind::Paragraph || !is_blank(b.text)) return false;
  }
  return true;
}

BlockInput title_input(const SourceFile& file, const ParsedMarkdown& parsed) {
  BlockInput b;
  b.kind = "title";
  b.text = file.title;
  if (parsed.title_opens_file) b.rich_text = parsed.heading_rich_text;
  return b;
}

}  // namespace

int import_markdown_command(const fs::path& data_dir, const std::vector<fs::path>& paths,
                            std::ostream& out, std::ostream& err) {
  std::error_code ec;
  if (fs::exists(data_dir, ec) && !fs::is_directory(data_dir, ec)) {
    err << "kelmo-workspace: " << shown(data_dir) << ": is not a directory\n";
    return kExitUsage;
  }

  // Read and title every file before touching the workspace.
  std::vector<SourceFile> files;
  std::map<fs::path, std::size_t> by_path;
  for (const fs::path& path : paths) {
    auto bytes = read_input_file(path);
    if (!bytes) {
      err << "kelmo-workspace: " << bytes.error().message << "\n";
      return bytes.error().status;
    }
    SourceFile file;
    file.path = path;
    file.canonical = canonical_path(path);
    if (by_path.count(file.canonical)) {
      err << "kelmo-workspace: " << shown(path) << ": given more than once, imported once\n";
      continue;
    }
    file.text.assign((*bytes)->begin(), (*bytes)->end());
    const ParsedMarkdown outline =
        parse_markdown(file.text, [](std::string_view) { return std::optional<LinkedPage>(); });
    const std::string heading = outline.heading_title ? valid_utf8(*outline.heading_title) : "";
    file.title = clean_title(is_blank(heading) ? valid_utf8(path.stem().string()) : heading);
    file.into_index = file.title == kIndexTitle;
    by_path[file.canonical] = files.size();
    files.push_back(std::move(file));
  }

  const bool existed = fs::exists(data_dir / "workspace.zuvo", ec);
  auto config = KelmoConfig::for_data_dir(data_dir, workspace_id_from_env());
  if (!config) {
    err << "kelmo-workspace: " << shown(data_dir) << ": " << config.error().message() << "\n";
    return kExitFailure;
  }
  auto ws = KelmoWorkspace::open(std::move(*config));
  if (!ws) {
    err << "kelmo-workspace: " << shown(data_dir / "workspace.zuvo")
        << ": cannot be opened: " << ws.error().message() << "\n";
    return kExitFailure;
  }
  if (!existed) err << "kelmo-workspace: " << shown(data_dir) << ": started a new workspace\n";
  auto index_id = ws->index_page_id();
  if (!index_id) {
    err << "kelmo-workspace: " << shown(data_dir / "workspace.zuvo") << ": "
        << index_id.error().message() << "\n";
    return kExitFailure;
  }

  // Every page first, in one step under the lock.
  {
    auto lock = FileLock::exclusive(ws->config().workspace_path);
    if (!lock) {
      err << "kelmo-workspace: " << shown(ws->config().workspace_path)
          << ": cannot be locked: " << lock.error().message() << "\n";
      return kExitFailure;
    }
    if (auto refreshed = ws->refresh_from_disk_unlocked(); !refreshed) {
      err << "kelmo-workspace: " << shown(ws->config().workspace_path)
          << ": cannot be read: " << refreshed.error().message() << "\n";
      return kExitFailure;
    }
    for (SourceFile& file : files) {
      if (file.into_index) {
        file.page_id = *index_id;
        continue;
      }
      auto page = ws->create_page_inner_with_title_block(file.title);
      auto id = page ? string_field(*page, "id") : std::nullopt;
      if (!id) {
        err << "kelmo-workspace: " << shown(file.path) << ": no page could be made for it: "
            << (page ? "the new page has no id" : page.error().message()) << "\n";
        return kExitFailure;
      }
      file.page_id = *id;
    }
    const bool created =
        std::any_of(files.begin(), files.end(), [](const SourceFile& f) { return !f.into_index; });
    if (auto saved = created ? ws->save_unlocked() : KelmoResult<void>{}; !saved) {
      err << "kelmo-workspace: " << shown(ws->config().workspace_path)
          << ": cannot be saved: " << saved.error().message() << "\n";
      return kExitFailure;
    }
  }

  int status = kExitOk;
  Progress progress = Progress::on_terminal(stderr);
  for (std::size_t n = 0; n < files.size(); ++n) {
    const SourceFile& file = files[n];
    progress.update("importing files", n, files.size());
    const fs::path folder = file.canonical.parent_path();
    const LinkPageLookup page_of = [&](std::string_view destination) -> std::optional<LinkedPage> {
      auto target = local_target(destination, folder);
      if (!target) return std::nullopt;
      auto it = by_path.find(*target);
      if (it == by_path.end()) return std::nullopt;
      const SourceFile& linked = files[it->second];
      return LinkedPage{linked.page_id, linked.title};
    };
    ParsedMarkdown parsed = parse_markdown(file.text, page_of);
    progress.clear();
    for (const ImportNotice& notice : parsed.notices)
      err << shown(file.path) << ":" << notice.line << ": " << notice.message << "\n";

    UpdatePageBlocksRequest request;
    request.page_id = file.page_id;
    if (file.into_index) {
      auto index = ws->get_page(*index_id);
      if (!index) {
        err << "kelmo-workspace: " << shown(file.path)
            << ": the index page cannot be read: " << index.error().message() << "\n";
        status = kExitFailure;
        continue;
      }
      if (holds_nothing(*index)) {
        request.blocks.push_back(title_input(file, parsed));
      } else {
        for (const BlockView& b : index->blocks) request.blocks.push_back(block_view_as_input(b));
      }
    } else {
      request.blocks.push_back(title_input(file, parsed));
    }
    for (BlockInput& b : parsed.blocks) request.blocks.push_back(std::move(b));
    auto stored = ws->update_page_blocks(request);
    if (!stored) {
      err << "kelmo-workspace: " << shown(file.path)
          << ": cannot be stored: " << stored.error().message() << "\n";
      status = kExitFailure;
      continue;
    }
    if (file.into_index) {
      out << shown(file.path) << ": into the index page\n";
    } else {
      out << shown(file.path) << ": page \"" << terminal_safe(stored->title) << "\" (" << stored->id
          << ")\n";
    }
  }
  return status;
}

}  // namespace kelmo::tools
