#pragma once
// A pass over a buffer (a digest, a checksum) that waits for a free core.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

namespace zuvo {

// Feeds consecutive slices of a buffer, in order, to `step`, on a thread that runs only while a
// core would otherwise be idle. Loading a large document keeps both cores busy most of the time
// and leaves one free now and then; a pass that is needed only at the end fits in those gaps
// instead of slowing the load down.
//
// `finish` completes the pass on the calling thread: it takes over the slices not yet fed, so a
// machine too busy to leave a core idle delays it by one slice at most. Small buffers are fed
// entirely by `finish`. The buffer and whatever `step` writes to must outlive the pass; `step`
// is called by one thread at a time and must not throw.
class IdlePass {
 public:
  using Step = std::function<void(std::span<const std::uint8_t>)>;

  IdlePass(std::span<const std::uint8_t> bytes, Step step);
  IdlePass(const IdlePass&) = delete;
  IdlePass& operator=(const IdlePass&) = delete;
  ~IdlePass() { finish(); }

  void finish();

 private:
  // Feeds the next slice; false when none is left.
  bool feed_next();
  void run_in_background();

  const std::span<const std::uint8_t> bytes_;
  const Step step_;
  std::mutex mu_;        // held while a slice is fed, so that slices go in order
  std::size_t fed_ = 0;  // bytes fed so far, under mu_
  std::atomic<bool> finishing_{false};
  std::thread thread_;
};

}  // namespace zuvo
