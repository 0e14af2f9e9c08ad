/*
 * Records take consecutive tickets under one lock while durability is tracked under another, and a
 * waiter that sets flushing_ runs the writer with neither lock held. A finished batch moves
 * durable_ticket_ forward for every waiter; a failed one ends the queue for good.
 */
#include "commit_queue.h"

namespace kelmo::sync_server {

StoreResult<std::uint64_t> CommitQueue::push(std::vector<std::uint8_t> record) {
  if (broken_.load(std::memory_order_acquire)) return *failure();
  std::lock_guard lock(queue_mu_);
  queued_.push_back(std::move(record));
  return ++queued_ticket_;
}

std::uint64_t CommitQueue::last_ticket() const {
  std::lock_guard lock(queue_mu_);
  return queued_ticket_;
}

std::optional<StoreError> CommitQueue::failure() const {
  std::lock_guard lock(state_mu_);
  return failed_;
}

StoreResult<void> CommitQueue::wait(std::uint64_t ticket) {
  std::unique_lock lock(state_mu_);
  while (true) {
    // Tested before failed_, so a ticket that is already durable still succeeds after a later
    // batch fails.
    if (durable_ticket_ >= ticket) return {};
    if (failed_) return *failed_;
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    // Lead the next flush: it takes everything queued so far, this ticket included.
    flushing_ = true;
    lock.unlock();
    Batch batch;
    std::uint64_t upto;
    {
      std::lock_guard queue_lock(queue_mu_);
      batch.swap(queued_);
      upto = queued_ticket_;
    }
    StoreResult<void> written = writer_(batch);
    lock.lock();
    flushing_ = false;
    if (written) {
      // With tickets 1 to 3 queued, wait(2) writes all three, and wait(3) then returns without a
      // flush.
      durable_ticket_ = upto;
    } else {
      failed_ = written.error();
      broken_.store(true, std::memory_order_release);
      std::lock_guard queue_lock(queue_mu_);
      queued_.clear();
    }
    flushed_.notify_all();
  }
}

}  // namespace kelmo::sync_server
