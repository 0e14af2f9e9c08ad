/*
 * Runs work on one extra thread and shares numbered items between threads. Threads in join sleep
 * until a job is posted or closed, then claim chunks under mu_ and run them unlocked. A caller
 * that needs one item runs chunks itself in wait_done before it sleeps. No item is claimed twice,
 * and close waits until claimed chunks have ended.
 */
#include "zuvo/common/second_thread.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace zuvo {

SecondThread::SecondThread(std::function<void()> task) {
  try {
    thread_ = std::thread(std::move(task));
    started_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the caller does the work.
  }
}

void SecondThread::join() {
  if (thread_.joinable()) thread_.join();
}

void SharedJob::join() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return posted_ || closed_; });
  }
  while (run_chunk()) {
  }
}

void SharedJob::post(std::size_t n, std::function<void(std::size_t)> work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    n_ = n;
    work_ = std::move(work);
    done_ = std::make_unique<std::atomic<bool>[]>(n);
    for (std::size_t i = 0; i < n; ++i) done_[i].store(false, std::memory_order_relaxed);
    posted_ = true;
  }
  changed_.notify_all();
}

bool SharedJob::work_on_next_chunk() { return run_chunk(); }

bool SharedJob::run_chunk() {
  std::size_t begin = 0;
  std::size_t end = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!posted_ || closed_ || next_ >= n_) return false;
    begin = next_;
    // With n_ 10 and chunk_ 4 the claims are 0..4, 4..8 and 8..10.
    end = std::min(n_, begin + chunk_);
    next_ = end;
    ++working_;
  }
  for (std::size_t i = begin; i < end; ++i) {
    work_(i);
    done_[i].store(true, std::memory_order_release);
  }
  {
    // Counting down under the lock keeps a waiter from missing the notify between its test of
    // working_ and its sleep.
    std::lock_guard<std::mutex> lock(mu_);
    --working_;
  }
  changed_.notify_all();
  return true;
}

void SharedJob::wait_done(std::size_t i) {
  while (!done(i)) {
    if (run_chunk()) continue;
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return done(i) || working_ == 0; });
    // Nobody is working and the item is not done: it was never claimed (the job is closed).
    if (!done(i) && working_ == 0) return;
  }
}

void SharedJob::close() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return working_ == 0; });
}

}  // namespace zuvo
