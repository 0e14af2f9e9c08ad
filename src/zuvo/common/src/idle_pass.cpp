#include "zuvo/common/idle_pass.h"

#include <algorithm>
#include <system_error>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace zuvo {

namespace {

// Small enough that taking over waits little for a slice in progress, large enough that the
// lock costs nothing beside the work.
constexpr std::size_t kSlice = 256 * 1024;
// Below this a thread costs more than the pass.
constexpr std::size_t kBackgroundMin = 4 * kSlice;

}  // namespace

IdlePass::IdlePass(std::span<const std::uint8_t> bytes, Step step)
    : bytes_(bytes), step_(std::move(step)) {
  if (bytes_.size() < kBackgroundMin) return;
  try {
    thread_ = std::thread([this] { run_in_background(); });
  } catch (const std::system_error&) {
    // No thread to be had: `finish` feeds every slice.
  }
}

bool IdlePass::feed_next() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fed_ >= bytes_.size()) return false;
  const std::size_t n = std::min(kSlice, bytes_.size() - fed_);
  step_(bytes_.subspan(fed_, n));
  fed_ += n;
  return true;
}

void IdlePass::run_in_background() {
#if defined(__linux__)
  // Only when a core is free; `finish` takes over otherwise.
  sched_param idle{};
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
#endif
  while (!finishing_.load(std::memory_order_relaxed) && feed_next()) {
  }
}

void IdlePass::finish() {
  finishing_.store(true, std::memory_order_relaxed);
  while (feed_next()) {
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace zuvo
