/*
 * Runs registered callbacks at most once when a token is cancelled. The callbacks and the
 * cancelled flag share one mutex, which is released before a callback runs. A registration refers
 * to its token weakly, so it may outlive the token, and takes its callback off the token when
 * reset or destroyed.
 */
#include "kelmo/net/cancel.h"

#include <vector>

namespace kelmo::net {

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : token_(std::move(other.token_)), id_(other.id_) {
  // Id 0 marks an empty registration, so the moved-from object removes nothing when destroyed.
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    token_ = std::move(other.token_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (id_ != 0) {
    if (auto token = token_.lock()) token->remove(id_);
  }
  token_.reset();
  id_ = 0;
}

void CancelToken::cancel() {
  std::map<uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    closers.swap(closers_);
  }
  // Outside the lock: a closer may register or unregister on this token.
  for (auto& [id, closer] : closers) closer();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

CancelRegistration CancelToken::on_cancel(std::function<void()> closer) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      uint64_t id = next_id_++;
      closers_.emplace(id, std::move(closer));
      return CancelRegistration(weak_from_this(), id);
    }
  }
  // Already cancelled: the closer runs at once on the caller's thread, and the empty registration
  // has nothing to remove.
  closer();
  return {};
}

void CancelToken::remove(uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = closers_.find(id);
  if (it != closers_.end()) {
    dropped = std::move(it->second);
    closers_.erase(it);
  }
}

}  // namespace kelmo::net
