// The file backend: the data directory, each workspace's folder, and loading a workspace from
// its files after a clean stop or a crash (formats in file_format.cpp, layout in file_store.h).

#include "kelmo/sync_server/file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>

#include "file_format.h"
#include "file_log.h"
#include "log.h"
#include "posix_file.h"
#include "workspace_id.h"

namespace kelmo::sync_server {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIdFile = "id";
// remove_unfinished_folders deletes whatever starts with this in the workspaces folder, so no
// finished folder may have such a name.
constexpr const char* kNewFolderPrefix = ".new-";

// The span only points into `text`, so the text must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Both open and create end in load, which is where a FileLog is built. The members set by the
// constructor are const, so mu_ guards only rng_ and open_logs_; the file work itself runs without
// the lock.
class FileStore : public WorkspaceStore {
 public:
  FileStore(fs::path root, posix::Fd lock, FileStoreOptions options)
      : root_(std::move(root)), lock_(std::move(lock)), options_(std::move(options)) {}

  StoreResult<std::optional<Opened>> open(const std::string& workspace_id) override {
    const fs::path dir = workspaces_dir() / workspace_folder_name(workspace_id);
    struct stat st {};
    // lstat does not follow links, so a symbolic link under this name fails the folder check
    // below. A missing folder is a normal answer, an empty optional, while other errors are
    // reported.
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<Opened>();
      return posix::error_of("stat", dir);
    }
    if (!S_ISDIR(st.st_mode)) return StoreError::damaged("not a folder: " + dir.string());
    ZUVO_ASSIGN_OR_RETURN(Opened opened, load(dir, workspace_id));
    return std::optional<Opened>(std::move(opened));
  }

  StoreResult<Opened> create(const std::string& workspace_id) override {
    // Creating a workspace that already exists opens it. A damaged one, or one whose log is still
    // open, returns its error here, so nothing is built over it.
    ZUVO_ASSIGN_OR_RETURN(std::optional<Opened> existing, open(workspace_id));
    if (existing) return std::move(*existing);
    const std::string name = workspace_folder_name(workspace_id);
    // Built under a temporary name and renamed, so a folder with the final name is complete.
    const fs::path tmp = workspaces_dir() / (kNewFolderPrefix + name + "-" + random_suffix());
    if (::mkdir(tmp.c_str(), 0755) != 0) return posix::error_of("mkdir", tmp);
    auto built = [&]() -> StoreResult<void> {
      {
        const fs::path id_path = tmp / kIdFile;
        ZUVO_ASSIGN_OR_RETURN(posix::Fd fd, posix::open(id_path, O_WRONLY | O_CREAT | O_EXCL));
        ZUVO_TRY(posix::write_all(fd, as_bytes(workspace_id), id_path));
        ZUVO_TRY(posix::sync(fd, id_path));
      }
      {
        const fs::path log_path = tmp / log_file_name(0);
        ZUVO_ASSIGN_OR_RETURN(posix::Fd fd, posix::open(log_path, O_WRONLY | O_CREAT | O_EXCL));
        ZUVO_TRY(posix::write_all(fd, file_format::log_header(0), log_path));
        ZUVO_TRY(posix::sync(fd, log_path));
      }
      // The files are synced first, then the folder that names them, and only then comes the
      // rename. With an earlier rename, a power loss could leave a folder under the final name
      // whose files are missing or empty.
      ZUVO_TRY(posix::sync_dir(tmp));
      const fs::path dir = workspaces_dir() / name;
      // If another create of the same id got here first, the target is a folder with files in it,
      // so rename fails and this call returns that error.
      if (::rename(tmp.c_str(), dir.c_str()) != 0) return posix::error_of("rename", tmp);
      return posix::sync_dir(workspaces_dir());
    }();
    if (!built) {
      std::error_code ec;
      // If only the last sync_dir failed, the rename has already happened: nothing is left under
      // tmp, the finished folder stays, and a later create finds it through open. `ec` is ignored
      // so that the caller gets the first error.
      fs::remove_all(tmp, ec);
      return built.error();
    }
    ZUVO_ASSIGN_OR_RETURN(std::optional<Opened> created, open(workspace_id));
    if (!created) return StoreError::io("created workspace folder vanished");
    return std::move(*created);
  }

  // Clears what a crash while creating a workspace left behind.
  StoreResult<void> remove_unfinished_folders() {
    std::error_code ec;
    // The paths are collected before anything is deleted, because changing a folder during
    // iteration leaves it unspecified which entries the iterator still visits.
    std::vector<fs::path> unfinished;
    for (const auto& entry : fs::directory_iterator(workspaces_dir(), ec))
      if (entry.path().filename().string().rfind(kNewFolderPrefix, 0) == 0)
        unfinished.push_back(entry.path());
    if (ec) return StoreError::io("list " + workspaces_dir().string() + ": " + ec.message());
    for (const auto& path : unfinished) fs::remove_all(path, ec);
    return {};
  }

  fs::path workspaces_dir() const { return root_ / "workspaces"; }

 private:
  StoreResult<Opened> load(const fs::path& dir, const std::string& workspace_id);

  // Each draw gives one hex digit from its low four bits. The lock is needed because every draw
  // changes the generator's state.
  std::string random_suffix() {
    std::lock_guard lock(mu_);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) out += kHex[rng_() & 15];
    return out;
  }

  // One open log per workspace at a time: a second one would append to the same file.
  StoreResult<void> claim(const std::string& workspace_id, const std::shared_ptr<FileLog>& log) {
    std::lock_guard lock(mu_);
    // The table holds weak pointers and so keeps no log alive. Expired entries must go first:
    // try_emplace would find the old key and refuse a workspace that has since been closed.
    std::erase_if(open_logs_, [](const auto& entry) { return entry.second.expired(); });
    auto [it, fresh] = open_logs_.try_emplace(workspace_id, log);
    if (!fresh) return StoreError::io("workspace is still open elsewhere in this process");
    return {};
  }

  const fs::path root_;
  const posix::Fd lock_;
  const FileStoreOptions options_;
  std::mutex mu_;
  std::mt19937_64 rng_{std::random_device{}()};
  std::unordered_map<std::string, std::weak_ptr<FileLog>> open_logs_;
};

StoreResult<WorkspaceStore::Opened> FileStore::load(const fs::path& dir,
                                                    const std::string& workspace_id) {
  {
    // Checked before any file is touched, because the steps below delete, truncate and rewrite
    // files that a live log may be using. claim checks again at the end, since mu_ is released in
    // between.
    std::lock_guard lock(mu_);
    auto it = open_logs_.find(workspace_id);
    if (it != open_logs_.end() && !it->second.expired())
      return StoreError::io("workspace is still open elsewhere in this process");
  }
  auto stored_id = posix::read_file(dir / kIdFile);
  if (!stored_id) return StoreError::damaged(stored_id.error().message);
  if (std::string_view(reinterpret_cast<const char*>(stored_id->data()), stored_id->size()) !=
      workspace_id)
    return StoreError::damaged("folder " + dir.string() + " holds another workspace id");

  // The order of the maps matters: the last snapshot is the newest, and the gap check below
  // compares neighbouring generations.
  std::map<std::uint64_t, fs::path> logs;
  std::map<std::uint64_t, fs::path> snapshots;
  std::vector<fs::path> leftovers;
  {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (auto g = log_generation(name)) {
        logs.emplace(*g, entry.path());
      } else if (auto s = snapshot_generation(name)) {
        snapshots.emplace(*s, entry.path());
      } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
        leftovers.push_back(entry.path());
      }
    }
    if (ec) return StoreError::io("list " + dir.string() + ": " + ec.message());
  }

  Opened opened;
  std::uint64_t first_log = 0;
  if (!snapshots.empty()) {
    // Only the newest snapshot is read. If it is damaged, loading fails rather than falling back
    // to an older one.
    const auto& [generation, path] = *snapshots.rbegin();
    ZUVO_ASSIGN_OR_RETURN(std::vector<std::uint8_t> file, posix::read_file(path));
    std::string error;
    auto header = file_format::check_snapshot(file, &error);
    if (!header) return StoreError::damaged(path.string() + ": " + error);
    if (header->generation != generation)
      return StoreError::damaged(path.string() + ": names generation " +
                                 std::to_string(header->generation));
    opened.history.snapshot = std::make_shared<const std::vector<std::uint8_t>>(
        file.begin() + file_format::kSnapshotHeaderBytes, file.end());
    first_log = generation;
  }
  // Logs from the snapshot's generation on, without gaps: compaction starts the next log before
  // it writes the snapshot, and deletes older files only once the snapshot is in place.
  std::vector<std::pair<std::uint64_t, fs::path>> replay;
  // With snapshot 3 and logs 2, 3 and 4, first_log is 3, logs 3 and 4 are replayed and log 2 is
  // deleted below. With logs 3 and 5, loading fails because log 4 is missing. Without a snapshot
  // the run must start at log 0.
  for (const auto& [generation, path] : logs)
    if (generation >= first_log) replay.emplace_back(generation, path);
  if (replay.empty() || replay.front().first != first_log)
    return StoreError::damaged(dir.string() + ": " + log_file_name(first_log) + " is missing");
  for (std::size_t i = 1; i < replay.size(); ++i)
    if (replay[i].first != replay[i - 1].first + 1)
      return StoreError::damaged(dir.string() + ": " + log_file_name(replay[i - 1].first + 1) +
                                 " is missing");

  // Deleting starts only after the snapshot has been checked and the run of logs has no gap, so a
  // failure above leaves the folder as it was found. A file that cannot be unlinked is skipped
  // here and tried again by the next load.
  bool removed = false;
  for (const auto& path : leftovers) removed |= ::unlink(path.c_str()) == 0;
  for (const auto& [generation, path] : logs)
    if (generation < first_log) removed |= ::unlink(path.c_str()) == 0;
  for (const auto& [generation, path] : snapshots)
    if (generation < first_log) removed |= ::unlink(path.c_str()) == 0;
  if (removed) ZUVO_TRY(posix::sync_dir(dir));

  // `records` and `bytes` count payloads over all replayed logs, without headers or framing.
  // last_size is different: it is the length of the newest file, header included, and ends up as
  // the FileLog's size.
  std::size_t records = 0;
  std::size_t bytes = 0;
  std::uint64_t last_size = 0;
  for (std::size_t i = 0; i < replay.size(); ++i) {
    const auto& [generation, path] = replay[i];
    const bool last = i + 1 == replay.size();
    ZUVO_ASSIGN_OR_RETURN(std::vector<std::uint8_t> file, posix::read_file(path));
    std::optional<std::uint64_t> header = file_format::read_log_header(file);
    std::span<const std::uint8_t> body(file);
    if (header && *header != generation)
      return StoreError::damaged(path.string() + ": names generation " + std::to_string(*header));
    if (header) {
      body = body.subspan(file_format::kLogHeaderBytes);
    } else {
      // A header torn by a crash right after the log was started, with nothing written after
      // it, is started again; a bad header before good records is damage.
      const auto scan = file_format::scan_records(body.size() > file_format::kLogHeaderBytes
                                                      ? body.subspan(file_format::kLogHeaderBytes)
                                                      : std::span<const std::uint8_t>());
      if (!last || !scan.payloads.empty() || scan.damaged_middle)
        return StoreError::damaged(path.string() + ": damaged log header");
      logger().warn("log header torn, starting the log again path={}", path.string());
      ZUVO_ASSIGN_OR_RETURN(posix::Fd fd, posix::open(path, O_WRONLY | O_TRUNC));
      ZUVO_TRY(posix::write_all(fd, file_format::log_header(generation), path));
      ZUVO_TRY(posix::sync(fd, path));
      // The restarted log holds just its header. There are no records to scan, so the rest of the
      // pass is skipped.
      last_size = file_format::kLogHeaderBytes;
      continue;
    }
    const file_format::RecordScan scan = file_format::scan_records(body);
    if (scan.damaged_middle)
      return StoreError::damaged(path.string() + ": damaged record at offset " +
                                 std::to_string(file_format::kLogHeaderBytes + scan.valid_bytes));
    if (scan.valid_bytes < body.size()) {
      if (!last)
        return StoreError::damaged(path.string() + ": damaged record at offset " +
                                   std::to_string(file_format::kLogHeaderBytes + scan.valid_bytes));
      // What a crash tore off the end was never acknowledged: drop it for good.
      const std::uint64_t keep = file_format::kLogHeaderBytes + scan.valid_bytes;
      logger().warn("dropping torn end of log path={} kept_bytes={} dropped_bytes={}",
                    path.string(), keep, file.size() - keep);
      // The cut has to happen before the log is opened for appending. Otherwise new records would
      // land behind the torn bytes, where a later scan would meet the bad record before them.
      ZUVO_ASSIGN_OR_RETURN(posix::Fd fd, posix::open(path, O_WRONLY));
      if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0)
        return posix::error_of("ftruncate", path);
      ZUVO_TRY(posix::sync(fd, path));
    }
    for (std::span<const std::uint8_t> payload : scan.payloads) {
      // Payloads are copied out because `file` is gone at the end of each pass.
      opened.history.updates.emplace_back(payload.begin(), payload.end());
      bytes += payload.size();
    }
    records += scan.payloads.size();
    last_size = file_format::kLogHeaderBytes + scan.valid_bytes;
  }

  const auto& [generation, path] = replay.back();
  // `replay` is known not to be empty here, and its last entry is the log that new records go to.
  // It is opened after any repair, so O_APPEND starts at the last good byte.
  ZUVO_ASSIGN_OR_RETURN(posix::Fd fd, posix::open(path, O_WRONLY | O_APPEND));
  auto log = std::make_shared<FileLog>(dir, generation, std::move(fd), last_size, records, bytes,
                                       options_);
  // If another load of this workspace claimed it in the meantime, the error is returned and this
  // log is dropped without being handed out.
  ZUVO_TRY(claim(workspace_id, log));
  opened.log = std::move(log);
  return opened;
}

}  // namespace

StoreResult<std::shared_ptr<WorkspaceStore>> open_file_store(const std::filesystem::path& data_dir,
                                                             FileStoreOptions options) {
  std::error_code ec;
  fs::create_directories(data_dir / "workspaces", ec);
  if (ec)
    return StoreError::io("create " + (data_dir / "workspaces").string() + ": " + ec.message());
  const fs::path lock_path = data_dir / "LOCK";
  ZUVO_ASSIGN_OR_RETURN(posix::Fd lock, posix::open(lock_path, O_RDWR | O_CREAT));
  // LOCK_NB makes a second server fail at once instead of waiting. The descriptor moves into the
  // store, since the lock lasts only while it is open.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return StoreError::io("data directory " + data_dir.string() +
                            " is in use by another sync server");
    return posix::error_of("flock", lock_path);
  }
  ZUVO_TRY(posix::sync_dir(data_dir));
  auto store = std::make_shared<FileStore>(data_dir, std::move(lock), std::move(options));
  // This must come after the lock is taken: without it, the folder removed could be one that
  // another running server is still building.
  ZUVO_TRY(store->remove_unfinished_folders());
  return std::shared_ptr<WorkspaceStore>(std::move(store));
}

}  // namespace kelmo::sync_server
