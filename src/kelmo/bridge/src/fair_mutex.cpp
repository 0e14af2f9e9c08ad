#include "kelmo/bridge/fair_mutex.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>

namespace kelmo::bridge {

namespace asio = boost::asio;

void FairLockGuard::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

namespace {

void resume(asio::any_io_executor executor, asio::any_completion_handler<void()> handler) {
  asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
}

}  // namespace

asio::awaitable<FairLockGuard> FairAsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, executor](auto handler) {
        enqueue(Waiter{executor, asio::any_completion_handler<void()>(std::move(handler))});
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

void FairAsyncMutex::enqueue(Waiter waiter) {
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
  resume(std::move(waiter.executor), std::move(waiter.resume));
}

void FairAsyncMutex::release() {
  Waiter next;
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
  resume(std::move(next.executor), std::move(next.resume));
}

}  // namespace kelmo::bridge
