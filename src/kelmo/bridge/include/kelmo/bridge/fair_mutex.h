#pragma once
// A first-come-first-served asynchronous mutex for coroutines on Asio. The guard may be held
// across suspension points; waiters are resumed strictly in the order they asked, on their own
// executors, so a busy request never starves another.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace kelmo::bridge {

class FairAsyncMutex;

// Releases the mutex when destroyed (or on unlock()); movable, not copyable.
class FairLockGuard {
 public:
  FairLockGuard() = default;
  explicit FairLockGuard(FairAsyncMutex* mutex) : mutex_(mutex) {}
  FairLockGuard(FairLockGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  FairLockGuard& operator=(FairLockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  FairLockGuard(const FairLockGuard&) = delete;
  FairLockGuard& operator=(const FairLockGuard&) = delete;
  ~FairLockGuard() { unlock(); }

  bool owns_lock() const { return mutex_ != nullptr; }
  void unlock();

 private:
  FairAsyncMutex* mutex_ = nullptr;
};

class FairAsyncMutex {
 public:
  FairAsyncMutex() = default;
  FairAsyncMutex(const FairAsyncMutex&) = delete;
  FairAsyncMutex& operator=(const FairAsyncMutex&) = delete;

  // Completes once the caller owns the mutex.
  boost::asio::awaitable<FairLockGuard> lock();

  // Takes the mutex only when it is free and nobody is queued.
  FairLockGuard try_lock();

  // Waiters currently queued (for diagnostics and tests).
  size_t waiting() const;

 private:
  friend class FairLockGuard;
  // A suspended lock() call; resume() posts it to its own executor.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <typename Handler>
  struct WaiterFor;

  void enqueue(std::unique_ptr<Waiter> waiter);
  void release();

  mutable std::mutex state_mutex_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// A value reachable only through the fair mutex.
template <typename T>
class AsyncGuarded {
 public:
  class Lock {
   public:
    Lock(FairLockGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { guard_.unlock(); value_ = nullptr; }

   private:
    FairLockGuard guard_;
    T* value_;
  };

  template <typename... Args>
  explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Lock> lock() {
    FairLockGuard guard = co_await mutex_.lock();
    co_return Lock(std::move(guard), &value_);
  }

 private:
  FairAsyncMutex mutex_;
  T value_;
};

}  // namespace kelmo::bridge
