#pragma once
// Mutexes with a fixed rank: a thread may only take locks in increasing rank, so no two paths can
// take the document's locks in opposite orders. A violation is a programming error and aborts.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <source_location>

namespace zuvo::internal {

class RankedMutex {
 public:
  explicit RankedMutex(int rank) : rank_(rank) {}
  void lock(std::source_location loc = std::source_location::current());
  void unlock();
  int rank() const { return rank_; }

 private:
  // Constant-initialised thread-locals: no per-access initialisation check on the edit path.
  static constexpr int kMaxHeld = 16;
  static thread_local const RankedMutex* held_[kMaxHeld];
  static thread_local std::source_location held_loc_[kMaxHeld];
  static thread_local int depth_;
  std::mutex mu_;
  int rank_;
};

inline thread_local const RankedMutex* RankedMutex::held_[RankedMutex::kMaxHeld];
inline thread_local std::source_location RankedMutex::held_loc_[RankedMutex::kMaxHeld];
inline thread_local int RankedMutex::depth_ = 0;

inline void RankedMutex::lock(std::source_location loc) {
  if (depth_ > 0 && held_[depth_ - 1]->rank_ >= rank_) {
    const std::source_location& cur = held_loc_[depth_ - 1];
    std::fprintf(stderr,
                 "Locking order violation. Current lock: LockInfo(kind: %d, location: %s:%u:%u), "
                 "New lock: LockInfo(kind: %d, location: %s:%u:%u)\n",
                 held_[depth_ - 1]->rank_, cur.file_name(), cur.line(), cur.column(), rank_,
                 loc.file_name(), loc.line(), loc.column());
    std::abort();
  }
  mu_.lock();
  if (depth_ < kMaxHeld) {
    held_[depth_] = this;
    held_loc_[depth_] = loc;
  }
  ++depth_;
}

inline void RankedMutex::unlock() {
  // Guards release in reverse order, so this is the top entry.
  --depth_;
  mu_.unlock();
}

class RankedGuard {
 public:
  explicit RankedGuard(RankedMutex& mu,
                       std::source_location loc = std::source_location::current())
      : mu_(mu) {
    mu_.lock(loc);
  }
  ~RankedGuard() { mu_.unlock(); }
  RankedGuard(const RankedGuard&) = delete;
  RankedGuard& operator=(const RankedGuard&) = delete;

 private:
  RankedMutex& mu_;
};

}  // namespace zuvo::internal
