#pragma once
// Mutexes with a fixed rank: a thread may only take locks in increasing rank, so no two paths can
// take the document's locks in opposite orders. A violation is a programming error and aborts.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace zuvo::doc {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Compilers whose standard library cannot offer it (clang before 15 with a newer libstdc++) get
// the same from the builtins it is made of.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

class RankedMutex {
 public:
  explicit RankedMutex(int rank) : rank_(rank) {}
  void lock(SourceLocation loc = SourceLocation::current());
  void unlock();
  int rank() const { return rank_; }

 private:
  // Constant-initialised thread-locals: no per-access initialisation check on the edit path.
  static constexpr int kMaxHeld = 16;
  static thread_local const RankedMutex* held_[kMaxHeld];
  static thread_local SourceLocation held_loc_[kMaxHeld];
  static thread_local int depth_;
  std::mutex mu_;
  int rank_;
};

inline thread_local const RankedMutex* RankedMutex::held_[RankedMutex::kMaxHeld];
inline thread_local SourceLocation RankedMutex::held_loc_[RankedMutex::kMaxHeld];
inline thread_local int RankedMutex::depth_ = 0;

inline void RankedMutex::lock(SourceLocation loc) {
  if (depth_ > 0 && held_[depth_ - 1]->rank_ >= rank_) {
    const SourceLocation& cur = held_loc_[depth_ - 1];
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
  explicit RankedGuard(RankedMutex& mu, SourceLocation loc = SourceLocation::current()) : mu_(mu) {
    mu_.lock(loc);
  }
  ~RankedGuard() { mu_.unlock(); }
  RankedGuard(const RankedGuard&) = delete;
  RankedGuard& operator=(const RankedGuard&) = delete;

 private:
  RankedMutex& mu_;
};

}  // namespace zuvo::doc
