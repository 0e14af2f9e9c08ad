#pragma once
// Group commit: records queue up in memory; the first waiter that finds no flush running writes
// everything queued so far in one batch (one fsync, one transaction) while later records queue
// behind it for the next batch. No thread of its own: a flush runs on a waiter's thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "kelmo/sync_server/workspace_store.h"

namespace kelmo::sync_server {

class CommitQueue {
 public:
  using Batch = std::vector<std::vector<std::uint8_t>>;
  // Writes a batch durably after every batch written before; on failure nothing of it may count
  // as stored.
  using Writer = std::function<StoreResult<void>(const Batch&)>;

  explicit CommitQueue(Writer writer) : writer_(std::move(writer)) {}

  StoreResult<std::uint64_t> push(std::vector<std::uint8_t> record);
  std::uint64_t last_ticket() const;
  StoreResult<void> wait(std::uint64_t ticket);
  // Writes everything queued; returns once it is durable. Nothing new may be pushed meanwhile
  // (the caller holds the workspace's lock).
  StoreResult<void> drain() { return wait(last_ticket()); }
  // The failure that ended the queue, if any.
  std::optional<StoreError> failure() const;

 private:
  Writer writer_;
  // Two locks, so that queueing a record (on the workspace's critical path) never waits behind
  // the waiters a finished flush wakes.
  mutable std::mutex queue_mu_;  // queued_, queued_ticket_
  Batch queued_;
  std::uint64_t queued_ticket_ = 0;  // the last ticket handed out
  std::atomic<bool> broken_{false};
  mutable std::mutex state_mu_;  // the rest
  std::condition_variable flushed_;
  std::uint64_t durable_ticket_ = 0;  // every ticket up to here is durable
  bool flushing_ = false;
  std::optional<StoreError> failed_;
};

}  // namespace kelmo::sync_server
