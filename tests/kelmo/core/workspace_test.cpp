/*
 * Opens workspaces on temporary directories and checks what reaches the disk: the lock file, the
 * saved settings and, where the engine can export snapshots, the pages. Persistence is tested by
 * building a second config or workspace on the same directory and comparing it with the first.
 */
#include "kelmo/core/workspace.h"

#include <gtest/gtest.h>

#include "workspace_support.h"

namespace kelmo {
namespace {

using std::nullopt;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(KelmoWorkspaceTest, OpenCreatesTheDataDirectoryAndKeepsTheConfig) {
  TempDir tmp;
  auto config = KelmoConfig::for_data_dir(tmp / "data", "ws-1");
  ASSERT_TRUE(config);
  // Copied before the config is moved into open, to be compared with the id the workspace reports.
  const std::string instance = config->client_instance_id;
  auto ws = KelmoWorkspace::open(std::move(config).value(), testing::test_codec());
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_TRUE(fs::exists(tmp / "data" / "workspace.zuvo.lock"));
  EXPECT_EQ(ws->workspace_id(), "ws-1");
  EXPECT_EQ(ws->config().client_instance_id, instance);
  EXPECT_EQ(ws->settings(), KelmoSettings{});
}

TEST(KelmoWorkspaceTest, OpenFailsWithIoWhenTheDataDirectoryIsUnusable) {
  TempDir tmp;
  // A plain file takes the path where the data directory should be, so it cannot be created or
  // used as one.
  testing::write_file(tmp / "data", "not a directory");
  auto config = KelmoConfig::for_data_dir(tmp / "data", "default");
  ASSERT_TRUE(config);
  auto ws = KelmoWorkspace::open(std::move(config).value());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind(), KelmoErrorKind::Io);
}

TEST(KelmoWorkspaceTest, SettingsOperationsSaveAndReturnTheSavedSettings) {
  TempDir tmp;
  auto ws = KelmoWorkspace::open(KelmoConfig::for_data_dir(tmp.path(), "default").value(),
                                 testing::test_codec());
  ASSERT_TRUE(ws);
  auto saved = ws->update_settings({"https://s/", "pw", nullopt});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (KelmoSettings{"https://s", "pw", nullopt}));
  auto page = ws->update_last_viewed_page_id(" index ");
  ASSERT_TRUE(page);
  // The id is trimmed from " index " to "index", and the two fields set earlier survive this
  // single-field update.
  EXPECT_EQ(*page, (KelmoSettings{"https://s", "pw", "index"}));
  EXPECT_EQ(ws->settings(), *page);
  // A new process reads what was stored.
  auto reread = KelmoConfig::for_data_dir(tmp.path(), "default");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->settings(), *page);
}

}  // namespace
}  // namespace kelmo

namespace kelmo {
namespace {

TEST(KelmoWorkspaceTest, EngineSnapshotsCarryPagesAcrossOpens) {
  if (!testing::engine_snapshots_available()) {
    GTEST_SKIP() << "the engine's snapshot export is not available yet";
  }
  testing::TempDir tmp;
  auto config = KelmoConfig::for_data_dir(tmp.path(), "default").value();
  auto first = KelmoWorkspace::open(config);
  ASSERT_TRUE(first) << first.error();
  auto page = first->create_page("Kept");
  ASSERT_TRUE(page) << page.error();
  // The first workspace is still alive and was never told to save, so the page can be found here
  // only if create_page stored it by itself.
  auto second = KelmoWorkspace::open(config);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->get_page(page->id).value().title, "Kept");
}

}  // namespace
}  // namespace kelmo
