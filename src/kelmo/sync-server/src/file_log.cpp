/*
 * Appends one workspace's records to its current log file and replaces older logs by a snapshot.
 * append only queues a record; a thread waiting on the queue later runs write_batch, which frames
 * the whole batch and syncs it once. begin_compaction drains the queue and switches to the next
 * log, then finish_compaction stores the snapshot and deletes lower generations. compacting_ stays
 * set from one to the other, so two compactions never overlap.
 */
#include "file_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "file_format.h"
#include "log.h"

namespace kelmo::sync_server {

namespace {

// Accepts only the exact form name_of writes: "log-000000000000001f.wal" gives 31, while uppercase
// digits or a trailing ".tmp" give nothing, so an unfinished snapshot is never taken for a
// finished one.
std::optional<std::uint64_t> generation_in(const std::string& name, std::string_view prefix,
                                           std::string_view suffix) {
  // This exact length also keeps the compares and the digit loop below within the name.
  if (name.size() != prefix.size() + 16 + suffix.size()) return std::nullopt;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (name.compare(prefix.size() + 16, suffix.size(), suffix) != 0) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = prefix.size(); i < prefix.size() + 16; ++i) {
    const char c = name[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // Sixteen digits of 4 bits fill the 64-bit value exactly, so nothing is shifted out.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string name_of(const char* prefix, std::uint64_t generation, const char* suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%016" PRIx64 "%s", prefix, generation, suffix);
  return buf;
}

}  // namespace

std::string log_file_name(std::uint64_t generation) { return name_of("log-", generation, ".wal"); }
std::string snapshot_file_name(std::uint64_t generation) {
  return name_of("snapshot-", generation, ".zsnap");
}
std::optional<std::uint64_t> log_generation(const std::string& name) {
  return generation_in(name, "log-", ".wal");
}
std::optional<std::uint64_t> snapshot_generation(const std::string& name) {
  return generation_in(name, "snapshot-", ".zsnap");
}

// size must be the file's current length with its header, since a failed batch is cut back to it.
// The queue's writer captures this, so the object must stay at one address while the queue is in
// use.
FileLog::FileLog(std::filesystem::path dir, std::uint64_t generation, posix::Fd fd,
                 std::uint64_t size, std::size_t records, std::size_t bytes,
                 const FileStoreOptions& options)
    : dir_(std::move(dir)),
      options_(options),
      fd_(std::move(fd)),
      path_(dir_ / log_file_name(generation)),
      generation_(generation),
      size_(size),
      records_since_snapshot_(records),
      bytes_since_snapshot_(bytes),
      queue_([this](const CommitQueue::Batch& batch) { return write_batch(batch); }) {}

StoreResult<std::uint64_t> FileLog::append(std::vector<std::uint8_t> record) {
  // scan_records treats a longer length as a bad record, so such a record could not be read back.
  if (record.size() > file_format::kMaxRecordBytes)
    return StoreError::io("record is too large for the log");
  const std::size_t bytes = record.size();
  ZUVO_ASSIGN_OR_RETURN(std::uint64_t ticket, queue_.push(std::move(record)));
  // Counted once queued, before it is durable; these totals only decide when a compaction is due.
  records_since_snapshot_.fetch_add(1, std::memory_order_relaxed);
  bytes_since_snapshot_.fetch_add(bytes, std::memory_order_relaxed);
  return ticket;
}

StoreResult<void> FileLog::write_batch(const CommitQueue::Batch& batch) {
  std::size_t total = 0;
  // Records of 10 and 20 bytes take 8 + 10 + 8 + 20 = 46 bytes.
  for (const auto& record : batch) total += file_format::kRecordHeaderBytes + record.size();
  std::vector<std::uint8_t> framed;
  framed.reserve(total);
  for (const auto& record : batch) file_format::append_record(framed, record);

  // Keeps fd_, path_ and size_ from being switched to the next log during a write.
  std::lock_guard lock(file_mu_);
  StoreResult<void> written = posix::write_all(fd_, framed, path_);
  if (written) written = posix::sync_data(fd_, path_);
  if (written) {
    // Advances only after the sync, so size_ always marks the end of the durable data.
    size_ += framed.size();
    return {};
  }
  // Nothing of a failed batch may be read back as stored: cut the file to what was durable.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0 || ::fdatasync(fd_.get()) != 0)
    logger().error("log could not be cut back after a failed write path={} error={}",
                   path_.string(), written.error().message);
  // The write's error is returned even when the cut succeeded, which makes the queue refuse
  // further records.
  return written;
}

bool FileLog::compaction_due() const {
  return !compacting_.load(std::memory_order_relaxed) &&
         (records_since_snapshot_.load(std::memory_order_relaxed) >=
              options_.compact_after_records ||
          bytes_since_snapshot_.load(std::memory_order_relaxed) >= options_.compact_after_bytes);
}

bool FileLog::step_done(CompactionStep step) const {
  return !options_.compaction_hook || options_.compaction_hook(step);
}

StoreResult<std::optional<std::uint64_t>> FileLog::begin_compaction() {
  // The exchange tests and claims the flag in one step; a second caller gets an empty token, not
  // an error.
  if (compacting_.exchange(true)) return std::optional<std::uint64_t>();
  auto fail = [&](StoreError e) -> StoreResult<std::optional<std::uint64_t>> {
    compacting_ = false;
    return e;
  };
  // The new snapshot covers every record of the current log, so all of them must be durable
  // before the next log holds anything that depends on them.
  if (auto drained = queue_.drain(); !drained) return fail(drained.error());
  // Taken after the drain, which may run write_batch on this thread and so needs file_mu_ to be
  // free.
  const std::uint64_t next = generation_ + 1;
  const std::filesystem::path next_path = dir_ / log_file_name(next);
  // O_EXCL makes an existing log of this generation an error rather than appending a second header
  // to it.
  auto created = posix::open(next_path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
  if (!created) return fail(created.error());
  const std::vector<std::uint8_t> header = file_format::log_header(next);
  StoreResult<void> ok = posix::write_all(*created, header, next_path);
  if (ok) ok = posix::sync_data(*created, next_path);
  // Syncing the file does not secure its name; without this a crash could lose the new log's
  // directory entry along with records appended to it.
  if (ok) ok = posix::sync_dir(dir_);
  if (!ok) {
    ::unlink(next_path.c_str());
    return fail(ok.error());
  }
  {
    std::lock_guard lock(file_mu_);
    fd_ = std::move(*created);
    path_ = next_path;
    generation_ = next;
    size_ = header.size();
  }
  // Reset at the switch, so records appended while the snapshot is being written count towards the
  // next compaction.
  records_since_snapshot_ = 0;
  bytes_since_snapshot_ = 0;
  if (!step_done(CompactionStep::new_log_started)) {
    compacting_ = false;
    return std::optional<std::uint64_t>();
  }
  // compacting_ is still set: the caller must follow with finish_compaction, passing an empty
  // snapshot if it has none, or no later compaction can start.
  return std::optional<std::uint64_t>(next);
}

StoreResult<void> FileLog::finish_compaction(std::uint64_t token,
                                             std::vector<std::uint8_t> snapshot) {
  // Clears the flag on every return, including those inside the macros.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{compacting_};
  // Without a snapshot the new log simply follows the old one; both stay and both load.
  if (snapshot.empty()) return {};
  const std::filesystem::path final_path = dir_ / snapshot_file_name(token);
  std::filesystem::path tmp = final_path;
  tmp += ".tmp";
  {
    // O_TRUNC discards what an interrupted attempt left under the same temporary name.
    ZUVO_ASSIGN_OR_RETURN(posix::Fd fd, posix::open(tmp, O_WRONLY | O_CREAT | O_TRUNC));
    const std::vector<std::uint8_t> header = file_format::snapshot_header(token, snapshot);
    StoreResult<void> ok = posix::write_all(fd, header, tmp);
    if (ok) ok = posix::write_all(fd, snapshot, tmp);
    // Must precede the rename, or a crash could leave the final name on incomplete contents.
    if (ok) ok = posix::sync_data(fd, tmp);
    if (!ok) {
      ::unlink(tmp.c_str());
      return ok.error();
    }
  }
  if (!step_done(CompactionStep::snapshot_written)) return {};
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    StoreError e = posix::error_of("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  // The new name must be durable before older files go; otherwise a crash could keep the deletions
  // but lose the snapshot that replaces them.
  ZUVO_TRY(posix::sync_dir(dir_));
  if (!step_done(CompactionStep::snapshot_renamed)) return {};
  // For token 5 this removes logs and snapshots 4 and lower, and keeps log 5, which holds the
  // records after snapshot 5.
  ZUVO_TRY(remove_files_below(token));
  step_done(CompactionStep::old_files_removed);
  return {};
}

StoreResult<void> FileLog::remove_files_below(std::uint64_t generation) {
  std::error_code ec;
  // Paths are collected first so that the directory does not change while it is being listed.
  std::vector<std::filesystem::path> stale;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    std::optional<std::uint64_t> g = log_generation(name);
    if (!g) g = snapshot_generation(name);
    if (g && *g < generation) stale.push_back(entry.path());
  }
  if (ec) return StoreError::io("list " + dir_.string() + ": " + ec.message());
  for (const auto& path : stale)
    if (::unlink(path.c_str()) != 0) return posix::error_of("unlink", path);
  return posix::sync_dir(dir_);
}

}  // namespace kelmo::sync_server
