// `kelmo-workspace backup` while another process keeps saving the workspace: every copy is a
// whole, healthy workspace that opens.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "temp_dir.h"
#include "tool_process.h"

namespace kelmo::tools::testing {
namespace {

using nlohmann::json;
using test_support::TempDir;

// The backup is copied to the name workspace.zuvo in a fresh directory because open_workspace
// takes a data directory, not a file. Opening works on that second copy, so the backup stays as
// the tool wrote it for later checks. The count includes the index page.
std::size_t pages_in_copy(const std::filesystem::path& backup) {
  TempDir dir;
  std::filesystem::copy_file(backup, dir / "workspace.zuvo");
  auto ws = open_workspace(dir.path());
  return ws.list_pages().value().size();
}

TEST(Backup, TakenDuringAStreamOfEditsOpensAndVerifies) {
  TempDir data, backups;
  constexpr int kEdits = 60;
  open_workspace(data.path());
  // Set only after update_page_blocks has succeeded, so a reader that sees n knows that pages 0 to
  // n-1 are already stored. The main thread also uses it to decide when to stop taking copies.
  std::atomic<int> saved{0};
  std::thread editor([&] {
    auto ws = open_workspace(data.path());
    for (int i = 0; i < kEdits; ++i) {
      auto page = ws.create_page("Page " + std::to_string(i));
      ASSERT_TRUE(page);
      UpdatePageBlocksRequest request;
      request.page_id = page->id;
      // The paragraph grows by one character per edit, from 200 to 259, so no two pages carry the
      // same text.
      request.blocks = {block("title", page->title), block("paragraph", std::string(200 + i, 'x'))};
      ASSERT_TRUE(ws.update_page_blocks(request));
      saved = i + 1;
    }
  });
  std::vector<std::pair<std::filesystem::path, int>> taken;  // and the edits saved before
  for (int n = 0; saved < kEdits; ++n) {
    // Must be read before the tool starts. Edits that land while the copy is being made may or may
    // not be in it, so this value is a lower bound; read afterwards, it could exceed what the copy
    // holds.
    const int before = saved;
    const auto out = backups / ("copy-" + std::to_string(n) + ".zuvo");
    ToolRun run = run_tool({"backup", data.path().string(), out.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(out.string() + ": healthy"), std::string::npos) << run.out;
    taken.emplace_back(out, before);
  }
  editor.join();
  ASSERT_GE(taken.size(), 1u) << "no copy was taken while the edits went on";
  for (const auto& [file, before] : taken) {
    ToolRun verified = run_tool({"verify", "--json", file.string()});
    EXPECT_EQ(verified.status, 0) << verified.out;
    // The index page, and at least every page saved before the copy was begun.
    EXPECT_GE(pages_in_copy(file), static_cast<std::size_t>(before) + 1) << file;
  }
  // With the editor joined nothing writes any more, so the checks can be exact: 60 edits plus the
  // index page give 61 pages, and the copy equals the live file byte for byte.
  const auto last = backups / "last.zuvo";
  ASSERT_EQ(run_tool({"backup", data.path().string(), last.string()}).status, 0);
  EXPECT_EQ(pages_in_copy(last), static_cast<std::size_t>(kEdits) + 1);
  EXPECT_EQ(read_file(last), read_file(data / "workspace.zuvo"));
}

TEST(Backup, RefusesWhatIsNoBackupAndReportsADamagedCopy) {
  TempDir data, elsewhere;
  open_workspace(data.path());
  // Serves twice: to prove that the refused backup left the file alone, and as the source of the
  // truncated workspace below.
  const std::string before = read_file(data / "workspace.zuvo");

  // The extra "." makes the destination differ from the source as a string while naming the same
  // file, so comparing the two paths as text would not catch it.
  ToolRun itself =
      run_tool({"backup", data.path().string(), (data.path() / "." / "workspace.zuvo").string()});
  EXPECT_EQ(itself.status, 2);
  EXPECT_NE(itself.err.find("is the workspace file itself"), std::string::npos) << itself.err;
  EXPECT_EQ(read_file(data / "workspace.zuvo"), before);

  ToolRun none = run_tool({"backup", elsewhere.path().string(), (elsewhere / "b").string()});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no workspace in this data directory"), std::string::npos) << none.err;

  // The destination is an existing directory. This is refused with status 2, like the other
  // requests that cannot be carried out.
  ToolRun into_folder = run_tool({"backup", data.path().string(), elsewhere.path().string()});
  EXPECT_EQ(into_folder.status, 2);

  // Keeping the first half of the bytes leaves a file that exists but is incomplete. The status is
  // then 1 rather than 2: the run got as far as a copy, and the verdict on that copy is what
  // failed.
  write_file(data / "workspace.zuvo", before.substr(0, before.size() / 2));
  ToolRun damaged = run_tool({"backup", data.path().string(), (elsewhere / "cut.zuvo").string()});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.out.find("cut.zuvo: damaged"), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.err.find("the copy is damaged"), std::string::npos) << damaged.err;
}

}  // namespace
}  // namespace kelmo::tools::testing
