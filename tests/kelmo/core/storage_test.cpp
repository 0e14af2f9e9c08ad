#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "kelmo/core/persistence.h"
#include "workspace_support.h"

namespace kelmo {
namespace {

using testing::open_workspace;
using testing::TempDir;

// Waits until `file` has stood unchanged long enough to count as settled, which a refresh may
// then rely on.
void wait_until_settled(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!settled_file_stamp(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(settled_file_stamp(file)) << file;
}

std::vector<std::string> titles(KelmoWorkspace& ws) {
  std::vector<std::string> out;
  const auto pages = ws.list_pages().value();
  for (const auto& p : pages) out.push_back(p.title);
  return out;
}

TEST(WorkspaceStorage, RefreshMergesAnotherProcessAndKeepsOwnEdits) {
  TempDir tmp;
  auto a = open_workspace(tmp.path());
  auto b = open_workspace(tmp.path());
  EXPECT_NE(a.doc().peer_id(), b.doc().peer_id());

  // b has an edit that it has not saved yet.
  auto pages = b.pages();
  ASSERT_TRUE(insert_page_with_id(pages, "local", "Local draft"));
  b.doc().commit();

  ASSERT_TRUE(a.create_page("From A"));
  ASSERT_TRUE(b.refresh_from_disk());
  EXPECT_EQ(titles(b), (std::vector<std::string>{"Index", "From A", "Local draft"}));

  // b's next save carries both; a sees b's draft after its own refresh.
  ASSERT_TRUE(b.create_page("From B"));
  ASSERT_TRUE(a.refresh_from_disk());
  EXPECT_EQ(titles(a), (std::vector<std::string>{"Index", "From A", "From B", "Local draft"}));
  auto c = open_workspace(tmp.path());
  EXPECT_EQ(titles(c), titles(a));
}

// A refresh may skip reading a file that stands as it last read it; any replacement or write in
// place must still be merged, also right after the read.
TEST(WorkspaceStorage, RefreshMergesEveryChangeOfAnUnchangedLookingFile) {
  TempDir tmp;
  auto a = open_workspace(tmp.path());
  auto b = open_workspace(tmp.path());
  const auto file = tmp.path() / "workspace.zuvo";
  ASSERT_TRUE(b.create_page("One"));
  wait_until_settled(file);
  ASSERT_TRUE(a.refresh_from_disk());
  ASSERT_TRUE(a.refresh_from_disk());
  EXPECT_EQ(titles(a), (std::vector<std::string>{"Index", "One"}));

  // Replaced at once (a new file under the same name).
  ASSERT_TRUE(b.create_page("Two"));
  ASSERT_TRUE(a.refresh_from_disk());
  EXPECT_EQ(titles(a), (std::vector<std::string>{"Index", "One", "Two"}));

  // Written in place, right after a read that found the file settled.
  wait_until_settled(file);
  ASSERT_TRUE(a.refresh_from_disk());
  // The new bytes come from a copy elsewhere, so that the file itself is only written over.
  std::filesystem::create_directories(tmp.path() / "elsewhere");
  std::filesystem::copy_file(file, tmp.path() / "elsewhere" / "workspace.zuvo");
  auto c = open_workspace(tmp.path() / "elsewhere");
  ASSERT_TRUE(c.create_page("Three"));
  const auto later =
      read_optional_file(tmp.path() / "elsewhere" / "workspace.zuvo").value().value();
  {
    std::ofstream in_place(file, std::ios::binary | std::ios::trunc);  // same inode
    in_place.write(reinterpret_cast<const char*>(later.data()),
                   static_cast<std::streamsize>(later.size()));
  }
  ASSERT_TRUE(a.refresh_from_disk());
  EXPECT_EQ(titles(a), (std::vector<std::string>{"Index", "One", "Three", "Two"}));
}

// Right after its own save a process may trust the file it wrote, but never once another process
// replaced it or wrote over it, however soon after the save that happened.
TEST(WorkspaceStorage, RefreshRightAfterOwnSaveStillSeesForeignWrites) {
  TempDir tmp;
  auto a = open_workspace(tmp.path());
  auto b = open_workspace(tmp.path());
  const auto file = tmp.path() / "workspace.zuvo";

  // Replaced twice: the second file may get the inode number the first one freed.
  ASSERT_TRUE(a.create_page("Mine"));
  ASSERT_TRUE(b.create_page("One"));
  ASSERT_TRUE(b.create_page("Two"));
  ASSERT_TRUE(a.refresh_from_disk());
  EXPECT_EQ(titles(a), (std::vector<std::string>{"Index", "Mine", "One", "Two"}));

  // Written over in place with as many bytes, well within one step of the file times.
  ASSERT_TRUE(a.create_page("Again"));
  const auto size = std::filesystem::file_size(file);
  {
    std::fstream in_place(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(size, 'x');
    in_place.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_EQ(std::filesystem::file_size(file), size);
  auto r = a.refresh_from_disk();
  ASSERT_FALSE(r) << "the bytes written over the save were not read";
  EXPECT_EQ(r.error().kind(), KelmoErrorKind::Zuvo);
}

// Files of this process's open descriptors under `dir` that have been unlinked since.
std::size_t held_deleted_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(dir.string()) && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

// Each save keeps the file it wrote; the file saved before is let go once replaced, not kept.
TEST(WorkspaceStorage, ReplacedSavesAreLetGo) {
  TempDir tmp;
  auto ws = open_workspace(tmp.path());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ws.create_page("Page " + std::to_string(i)));
  // Letting go happens beside the saves: give it a moment.
  for (int i = 0; i < 200 && held_deleted_files(tmp.path()) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held_deleted_files(tmp.path()), 0u);
  auto other = open_workspace(tmp.path());
  EXPECT_EQ(titles(other).size(), 6u);
}

TEST(WorkspaceStorage, OwnSavesAndEmptyFilesAreNotImported) {
  TempDir tmp;
  auto ws = open_workspace(tmp.path());
  ASSERT_TRUE(ws.create_page("Mine"));
  const auto* doc_before = ws.doc().inner().get();
  ASSERT_TRUE(ws.refresh_from_disk());
  EXPECT_EQ(ws.doc().inner().get(), doc_before) << "own save: no merge";
  EXPECT_EQ(ws.last_disk_hash(), content_hash(testing::read_file(tmp / "workspace.zuvo")));

  testing::write_file(tmp / "workspace.zuvo", "");
  ASSERT_TRUE(ws.refresh_from_disk());
  EXPECT_EQ(ws.doc().inner().get(), doc_before);
}

// A save writes the engine's snapshot export byte for byte and remembers its digest, whether the
// codec hands the snapshot over in pieces or as one buffer.
TEST(WorkspaceStorage, SavesWriteTheExportedSnapshotInPiecesOrWhole) {
  auto whole = std::make_shared<SnapshotCodec>(*SnapshotCodec::engine());
  whole->export_snapshot_pieces = nullptr;
  for (std::shared_ptr<const SnapshotCodec> codec :
       {SnapshotCodec::engine(), std::shared_ptr<const SnapshotCodec>(whole)}) {
    TempDir tmp;
    auto ws = KelmoWorkspace::open(KelmoConfig::for_data_dir(tmp.path(), "default").value(), codec);
    ASSERT_TRUE(ws);
    for (const char* title : {"One", "Two", "Three"}) {
      ASSERT_TRUE(ws->create_page(title));
      const std::string file = testing::read_file(tmp / "workspace.zuvo");
      auto exported = zuvo::export_doc(ws->doc(), zuvo::ExportMode::snapshot());
      ASSERT_TRUE(exported);
      EXPECT_EQ(file, std::string(exported->begin(), exported->end())) << title;
      EXPECT_EQ(ws->last_disk_hash(), content_hash(file)) << title;
    }
    // Saves in a row, each superseding a digest that may still be under way.
    for (const char* title : {"Four", "Five", "Six"}) ASSERT_TRUE(ws->create_page(title));
    EXPECT_EQ(ws->last_disk_hash(), content_hash(testing::read_file(tmp / "workspace.zuvo")));
    auto reopened = testing::open_workspace(tmp.path());
    EXPECT_EQ(titles(reopened), titles(*ws));
  }
}

TEST(WorkspaceStorage, AFailedRefreshChangesNothing) {
  TempDir tmp;
  auto ws = open_workspace(tmp.path());
  const auto hash = ws.last_disk_hash();
  const auto* doc_before = ws.doc().inner().get();
  testing::write_file(tmp / "workspace.zuvo", "not a snapshot");
  auto r = ws.refresh_from_disk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KelmoErrorKind::Zuvo);
  EXPECT_EQ(ws.last_disk_hash(), hash);
  EXPECT_EQ(ws.doc().inner().get(), doc_before);
  // An edit then fails before writing anything.
  EXPECT_FALSE(ws.create_page("x"));
  EXPECT_EQ(testing::read_file(tmp / "workspace.zuvo"), "not a snapshot");
}

TEST(WorkspaceStorage, ImportRepairsTitlesAndReportsWhetherAnythingChanged) {
  TempDir tmp;
  auto a = open_workspace(tmp.path());
  auto b = open_workspace(tmp.path());
  auto page = a.create_page("Notes").value();
  auto map = a.page_map(page.id).value();
  ASSERT_TRUE(map.insert("title", "Old"));
  ASSERT_TRUE(map.insert("slug", "old"));
  a.doc().commit();
  {
    auto lock = FileLock::exclusive(tmp / "workspace.zuvo").value();
    ASSERT_TRUE(a.save_unlocked());
  }
  const auto bytes = read_optional_file(tmp / "workspace.zuvo").value().value();
  ASSERT_TRUE(b.import_reconciled(bytes).value());
  auto merged = b.page_map(page.id).value();
  EXPECT_EQ(string_field(merged, "title"), "Notes");
  EXPECT_EQ(string_field(merged, "slug"), "notes");
  EXPECT_FALSE(b.import_reconciled(bytes).value()) << "nothing new the second time";
}

TEST(WorkspaceStorage, CheckpointIsKeptOnlyForTheSameServerAndWorkspace) {
  TempDir tmp;
  const SyncState checkpoint{std::nullopt, "default", zuvo::VersionVector{{1, 2}}};
  ASSERT_TRUE(save_sync_state_file(tmp / "sync-state.json", checkpoint));
  EXPECT_EQ(open_workspace(tmp.path()).sync_state(), checkpoint);
  EXPECT_TRUE(open_workspace(tmp.path(), "other").sync_state().empty());
  EXPECT_TRUE(testing::read_file(tmp / "sync-state.json").find("\"1\": 2") != std::string::npos);
}

TEST(SyncStateFile, ParsesLenientlyAndRejectsBadShapes) {
  auto full = parse_sync_state(
      R"({"server_url":"https://s","workspace_id":"w","server_version":{"18446744073709551615":3},"x":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->server_version->get(UINT64_MAX), 3);
  EXPECT_TRUE(parse_sync_state("{}").value().empty());
  // A key may come again in another object, never twice in one.
  EXPECT_TRUE(parse_sync_state(R"({"server_version":{"1":2},"x":{"1":2,"y":{"1":0}}})"));
  for (const char* bad :
       {"[]", R"({"server_url":1})", R"({"server_version":{"x":1}})",
        R"({"server_version":{"1":"2"}})", R"({"workspace_id":"a","workspace_id":"b"})",
        R"({"server_version":{"1":2,"x":{},"1":3}})", R"({"server_version":{"1":99999999999}})",
        "{"}) {
    auto r = parse_sync_state(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), KelmoErrorKind::Json);
  }
  const SyncState s{"https://s", "w", zuvo::VersionVector{{5, 1}}};
  EXPECT_EQ(parse_sync_state(sync_state_file_text(s)).value(), s);
}

}  // namespace
}  // namespace kelmo
