#pragma once
// The open storage of one workspace of the file backend: appends records to the current log
// file (one write and one fdatasync per batch of the commit queue) and runs compactions.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "commit_queue.h"
#include "kelmo/sync_server/file_store.h"
#include "posix_file.h"

namespace kelmo::sync_server {

std::string log_file_name(std::uint64_t generation);
std::string snapshot_file_name(std::uint64_t generation);
// The generation in a log or snapshot file name, or nothing for any other name.
std::optional<std::uint64_t> log_generation(const std::string& name);
std::optional<std::uint64_t> snapshot_generation(const std::string& name);

class FileLog : public WorkspaceLog {
 public:
  // `fd` is the log of `generation`, open for appending, `size` bytes long (all of them good);
  // `records` and `bytes` count what was appended since the last snapshot.
  FileLog(std::filesystem::path dir, std::uint64_t generation, posix::Fd fd, std::uint64_t size,
          std::size_t records, std::size_t bytes, const FileStoreOptions& options);

  StoreResult<std::uint64_t> append(std::vector<std::uint8_t> record) override;
  std::uint64_t last_ticket() const override { return queue_.last_ticket(); }
  StoreResult<void> wait_durable(std::uint64_t ticket) override { return queue_.wait(ticket); }
  bool compaction_due() const override;
  StoreResult<std::optional<std::uint64_t>> begin_compaction() override;
  StoreResult<void> finish_compaction(std::uint64_t token,
                                      std::vector<std::uint8_t> snapshot) override;

 private:
  StoreResult<void> write_batch(const CommitQueue::Batch& batch);
  bool step_done(CompactionStep step) const;
  StoreResult<void> remove_files_below(std::uint64_t generation);

  const std::filesystem::path dir_;
  const FileStoreOptions options_;
  std::mutex file_mu_;  // the current file, against a switch while a batch is written
  posix::Fd fd_;
  std::filesystem::path path_;
  std::uint64_t generation_;
  std::uint64_t size_;  // bytes of the current file known durable
  std::atomic<std::size_t> records_since_snapshot_;
  std::atomic<std::size_t> bytes_since_snapshot_;
  std::atomic<bool> compacting_{false};
  CommitQueue queue_;
};

}  // namespace kelmo::sync_server
