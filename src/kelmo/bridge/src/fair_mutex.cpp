#include "kelmo/bridge/fair_mutex.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace kelmo::bridge {

namespace asio = boost::asio;

void FairLockGuard::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

template <typename Handler>
struct FairAsyncMutex::WaiterFor : FairAsyncMutex::Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}
  void resume() override {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::move(handler));
  }
  Handler handler;
};

asio::awaitable<FairLockGuard> FairAsyncMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        enqueue(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
      },
      asio::use_awaitable);
  co_return FairLockGuard(this);
}

FairLockGuard FairAsyncMutex::try_lock() {
  std::lock_guard state(state_mutex_);
  if (locked_) return FairLockGuard();
  locked_ = true;
  return FairLockGuard(this);
}

size_t FairAsyncMutex::waiting() const {
  std::lock_guard state(state_mutex_);
  return waiters_.size();
}

void FairAsyncMutex::enqueue(std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard state(state_mutex_);
    if (locked_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    locked_ = true;
  }
  // Resume through the waiter's executor rather than inline: the initiating coroutine is still
  // suspending when this runs.
  waiter->resume();
}

void FairAsyncMutex::release() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard state(state_mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter; the mutex never looks free in between,
    // so a newcomer cannot jump the queue.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->resume();
}

}  // namespace kelmo::bridge
