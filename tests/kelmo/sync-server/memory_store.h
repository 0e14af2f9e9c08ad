/*
 * Holds each workspace's records in a map and lets a test steer when they become durable. A log's
 * append() only queues a record; the queue's callback passes each batch to the store's write(),
 * which blocks while writes are held and fails when told to. A caller learns the outcome through
 * wait_durable() with the ticket it was given. One mutex guards the map, the switches and the
 * counts, and the logs refer back to the store, so the store must outlive them.
 */
#pragma once
// A store in memory whose writes a test can hold back or make fail, for what the service does
// around the store rather than what a backend does.

#include <condition_variable>
#include <map>
#include <mutex>

#include "commit_queue.h"
#include "kelmo/sync_server/workspace_store.h"

namespace kelmo::sync_server::testing {

class MemoryStore : public WorkspaceStore {
 public:
  struct Data {
    std::vector<std::vector<std::uint8_t>> durable;
  };

  StoreResult<std::optional<Opened>> open(const std::string& workspace_id) override {
    std::lock_guard lock(mu_);
    ++opens;
    auto it = data_.find(workspace_id);
    if (it == data_.end()) return std::optional<Opened>();
    Opened opened;
    opened.history.updates = it->second.durable;
    opened.log = std::make_shared<Log>(*this, workspace_id);
    return std::optional<Opened>(std::move(opened));
  }
  StoreResult<Opened> create(const std::string& workspace_id) override {
    {
      // The lock ends with this block because open() takes the same mutex, which is not recursive.
      std::lock_guard lock(mu_);
      data_.try_emplace(workspace_id);
    }
    auto opened = open(workspace_id);
    // Both layers are filled: the entry was just put in place, or kept with its records if it
    // existed, and nothing here erases entries.
    return std::move(**opened);
  }

  // Writes wait while held; a failing write stores nothing.
  void hold_writes(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    released_.notify_all();
  }
  void fail_writes(bool on) {
    std::lock_guard lock(mu_);
    failing_ = on;
  }
  std::size_t durable_count(const std::string& workspace_id) {
    std::lock_guard lock(mu_);
    return data_[workspace_id].durable.size();
  }
  // Counts batches, not records: three records in one batch are one waiting write.
  std::size_t writes_waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  int opens = 0;

 private:
  class Log : public WorkspaceLog {
   public:
    Log(MemoryStore& store, std::string id)
        : store_(store),
          id_(std::move(id)),
          queue_([this](const CommitQueue::Batch& batch) { return store_.write(id_, batch); }) {}
    StoreResult<std::uint64_t> append(std::vector<std::uint8_t> record) override {
      return queue_.push(std::move(record));
    }
    std::uint64_t last_ticket() const override { return queue_.last_ticket(); }
    StoreResult<void> wait_durable(std::uint64_t ticket) override { return queue_.wait(ticket); }
    bool compaction_due() const override { return false; }
    StoreResult<std::optional<std::uint64_t>> begin_compaction() override {
      return std::optional<std::uint64_t>();
    }
    StoreResult<void> finish_compaction(std::uint64_t, std::vector<std::uint8_t>) override {
      return {};
    }

   private:
    MemoryStore& store_;
    const std::string id_;
    // Declared last, so it is destroyed first, while the store reference and id its callback uses
    // still exist.
    CommitQueue queue_;
  };

  StoreResult<void> write(const std::string& id, const CommitQueue::Batch& batch) {
    std::unique_lock lock(mu_);
    ++waiting_;
    released_.wait(lock, [&] { return !held_; });
    --waiting_;
    // Looked at after the hold, so a test can hold a write, turn failing on and then release it to
    // fail.
    if (failing_) return StoreError::io("write refused by the test");
    for (const auto& record : batch) data_[id].durable.push_back(record);
    return {};
  }

  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  bool failing_ = false;
  std::size_t waiting_ = 0;
  std::map<std::string, Data> data_;
};

}  // namespace kelmo::sync_server::testing
