#pragma once
// Mutexes with a fixed rank: a thread may only take locks in increasing rank, so no two paths can
// take the document's locks in opposite orders. A violation is a programming error and aborts.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <source_location>
#include <vector>

namespace zuvo::internal {

class RankedMutex {
 public:
  explicit RankedMutex(int rank) : rank_(rank) {}
  void lock(std::source_location loc = std::source_location::current());
  void unlock();
  int rank() const { return rank_; }

 private:
  struct Held {
    const RankedMutex* mu;
    std::source_location loc;
  };
  static thread_local std::vector<Held> held_;
  std::mutex mu_;
  int rank_;
};

inline thread_local std::vector<RankedMutex::Held> RankedMutex::held_;

inline void RankedMutex::lock(std::source_location loc) {
  if (!held_.empty() && held_.back().mu->rank_ >= rank_) {
    const Held& cur = held_.back();
    std::fprintf(stderr,
                 "Locking order violation. Current lock: LockInfo(kind: %d, location: %s:%u:%u), "
                 "New lock: LockInfo(kind: %d, location: %s:%u:%u)\n",
                 cur.mu->rank_, cur.loc.file_name(), cur.loc.line(), cur.loc.column(), rank_,
                 loc.file_name(), loc.line(), loc.column());
    std::abort();
  }
  mu_.lock();
  held_.push_back({this, loc});
}

inline void RankedMutex::unlock() {
  for (size_t i = held_.size(); i-- > 0;) {
    if (held_[i].mu == this) {
      held_.erase(held_.begin() + static_cast<long>(i));
      break;
    }
  }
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
