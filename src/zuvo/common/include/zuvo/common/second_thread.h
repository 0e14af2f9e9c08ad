#pragma once
// The one place the engine starts a thread beside the caller's: work that a second core may take
// a share of when one can be had, and that the caller does alone otherwise.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zuvo {

// Runs `task` on a second thread when one can be started; when none can, `task` does not run at
// all and started() is false, so the caller does that work itself. The destructor waits for the
// task. `task` must not throw.
class SecondThread {
 public:
  explicit SecondThread(std::function<void()> task);
  SecondThread(const SecondThread&) = delete;
  SecondThread& operator=(const SecondThread&) = delete;
  ~SecondThread() { join(); }

  bool started() const { return started_; }
  // Waits until the task is done; does nothing when it never started or is joined already.
  void join();

 private:
  std::thread thread_;
  bool started_ = false;
};

// A job of `n` independent items that the thread posting it and any thread joining it work
// through together, claiming a few items at a time. The poster may consume finished items in
// order while the others still work (`done`, `wait_done`).
//
// A joiner may arrive before the job is posted (it waits) or after every item is claimed (it
// returns at once). `close` hands out no further items and waits until every claimed item is
// finished, so that the poster may free what the items write to; a job closed before it was
// posted lets its joiners go. The destructor closes.
class SharedJob {
 public:
  // Items are claimed `chunk` at a time: enough that claiming costs little beside the work.
  explicit SharedJob(std::size_t chunk = 8) : chunk_(chunk == 0 ? 1 : chunk) {}
  SharedJob(const SharedJob&) = delete;
  SharedJob& operator=(const SharedJob&) = delete;
  ~SharedJob() { close(); }

  // Joiner: works on the job once posted, until no item is left to claim.
  void join();

  // Poster: makes items 0..n-1 of `work` available. `work` must not throw.
  void post(std::size_t n, std::function<void(std::size_t)> work);
  // Poster: works through one more chunk; false when every item is claimed already.
  bool work_on_next_chunk();
  // Whether item `i` is finished (its writes are then visible to the caller).
  bool done(std::size_t i) const { return done_[i].load(std::memory_order_acquire); }
  // Waits until item `i` is finished, working on unclaimed chunks meanwhile.
  void wait_done(std::size_t i);
  void close();

 private:
  // Claims and works through one chunk; false when nothing is left.
  bool run_chunk();

  const std::size_t chunk_;
  std::mutex mu_;
  std::condition_variable changed_;  // posted, closed, or a chunk finished
  bool posted_ = false;
  bool closed_ = false;
  std::size_t working_ = 0;  // chunks claimed and not yet finished
  std::size_t n_ = 0;
  std::function<void(std::size_t)> work_;
  std::size_t next_ = 0;
  std::unique_ptr<std::atomic<bool>[]> done_;
};

}  // namespace zuvo
