#include "kelmo/bridge/fair_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace kelmo::bridge {
namespace {

namespace asio = boost::asio;

void run_on_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& thread : pool) thread.join();
}

// Waiters are served in the order they queued, even when each holds the lock across a
// suspension point and they run on different threads.
TEST(FairAsyncMutex, ServesWaitersInArrivalOrderAcrossSuspension) {
  asio::io_context io;
  FairAsyncMutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  // The first holder takes the lock synchronously so the others queue behind it in spawn order.
  FairLockGuard first = mutex.try_lock();
  ASSERT_TRUE(first.owns_lock());
  constexpr int kWaiters = 8;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          if (inside.fetch_add(1) != 0) overlapped = true;
          order.push_back(i);
          asio::steady_timer pause(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(2));
          co_await pause.async_wait(asio::use_awaitable);
          inside.fetch_sub(1);
        },
        asio::detached);
  }
  // Queue every waiter on this thread, in spawn order (coroutines started from several threads
  // would reach the lock in any order), then release the first holder and serve them from three
  // threads.
  while (mutex.waiting() < kWaiters) {
    if (io.poll() == 0 && mutex.waiting() < kWaiters) std::this_thread::yield();
  }
  first.unlock();
  io.restart();
  run_on_threads(io, 3);

  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(FairAsyncMutex, NewcomerCannotOvertakeQueuedWaiter) {
  asio::io_context io;
  FairAsyncMutex mutex;
  FairLockGuard held = mutex.try_lock();
  bool waiter_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        waiter_done = true;
      },
      asio::detached);
  io.run_one();  // the waiter queues
  ASSERT_EQ(mutex.waiting(), 1u);
  held.unlock();
  // Ownership passed to the waiter even before it ran: try_lock must fail.
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  io.run();
  EXPECT_TRUE(waiter_done);
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncGuarded, GuardGivesExclusiveAccess) {
  asio::io_context io;
  AsyncGuarded<int> counter(0);
  constexpr int kTasks = 50;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          auto value = co_await counter.lock();
          int seen = *value;
          asio::steady_timer pause(co_await asio::this_coro::executor,
                                   std::chrono::microseconds(100));
          co_await pause.async_wait(asio::use_awaitable);
          *value = seen + 1;  // a lost update shows any overlap
        },
        asio::detached);
  }
  run_on_threads(io, 2);
  int total = 0;
  asio::io_context check;
  asio::co_spawn(
      check, [&]() -> asio::awaitable<void> { total = *co_await counter.lock(); }, asio::detached);
  check.run();
  EXPECT_EQ(total, kTasks);
}

}  // namespace
}  // namespace kelmo::bridge
