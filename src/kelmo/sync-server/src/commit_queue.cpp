#include "commit_queue.h"

namespace kelmo::sync_server {

StoreResult<std::uint64_t> CommitQueue::push(std::vector<std::uint8_t> record) {
  std::lock_guard lock(mu_);
  if (failed_) return *failed_;
  queued_.push_back(std::move(record));
  return ++queued_ticket_;
}

std::uint64_t CommitQueue::last_ticket() const {
  std::lock_guard lock(mu_);
  return queued_ticket_;
}

std::optional<StoreError> CommitQueue::failure() const {
  std::lock_guard lock(mu_);
  return failed_;
}

StoreResult<void> CommitQueue::wait(std::uint64_t ticket) {
  std::unique_lock lock(mu_);
  while (true) {
    if (durable_ticket_ >= ticket) return {};
    if (failed_) return *failed_;
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    // Lead the next flush: it takes everything queued so far, this ticket included.
    flushing_ = true;
    Batch batch;
    batch.swap(queued_);
    const std::uint64_t upto = queued_ticket_;
    lock.unlock();
    StoreResult<void> written = writer_(batch);
    lock.lock();
    flushing_ = false;
    if (written) {
      durable_ticket_ = upto;
    } else {
      failed_ = written.error();
      queued_.clear();
    }
    flushed_.notify_all();
  }
}

}  // namespace kelmo::sync_server
