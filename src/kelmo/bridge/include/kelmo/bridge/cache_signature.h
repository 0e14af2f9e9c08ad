#pragma once
// What identifies one version of the workspace file, so the watcher can tell this process's own
// saves from other processes' saves.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace kelmo::bridge {

struct CacheFileSignature {
  uint64_t len = 0;
  int64_t modified_sec = 0;
  int64_t modified_nsec = 0;
  bool operator==(const CacheFileSignature&) const = default;
};

// Size and modification time; nullopt on any error (for example a missing file).
std::optional<CacheFileSignature> cache_file_signature(const std::filesystem::path& path);

// The signature of the file right after this process's latest writes, and the operations of this
// process that may be writing it right now. Leaf lock, held only to copy or store one value.
class InternalWriteSlot {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks an operation that may write the file, from its start until the guard dies. Record the
  // write before the guard goes.
  class PendingWrite {
   public:
    PendingWrite() = default;
    PendingWrite(std::shared_ptr<InternalWriteSlot> slot,
                 std::multiset<Clock::time_point>::iterator at)
        : slot_(std::move(slot)), at_(at) {}
    PendingWrite(PendingWrite&& other) noexcept : slot_(std::move(other.slot_)), at_(other.at_) {}
    PendingWrite& operator=(PendingWrite&&) = delete;
    PendingWrite(const PendingWrite&) = delete;
    PendingWrite& operator=(const PendingWrite&) = delete;
    ~PendingWrite() {
      if (slot_) slot_->end_write(at_);
    }

   private:
    std::shared_ptr<InternalWriteSlot> slot_;
    std::multiset<Clock::time_point>::iterator at_;
  };

  static PendingWrite begin_write(const std::shared_ptr<InternalWriteSlot>& slot) {
    if (!slot) return {};
    std::lock_guard lock(slot->mutex_);
    return PendingWrite(slot, slot->pending_.insert(Clock::now()));
  }

  void store(std::optional<CacheFileSignature> signature) {
    std::lock_guard lock(mutex_);
    value_ = signature;
    if (!signature) return;
    recent_.push_back(*signature);
    if (recent_.size() > kRecentWrites) recent_.pop_front();
  }
  std::optional<CacheFileSignature> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Whether one of this process's recent writes left the file with this signature. The watcher
  // may get to a save only after this process has saved again.
  bool recorded(const CacheFileSignature& signature) const {
    std::lock_guard lock(mutex_);
    return std::find(recent_.begin(), recent_.end(), signature) != recent_.end();
  }
  // True while an operation that started at or before `at` has not finished.
  bool write_pending_since(Clock::time_point at) const {
    std::lock_guard lock(mutex_);
    return !pending_.empty() && *pending_.begin() <= at;
  }

 private:
  void end_write(std::multiset<Clock::time_point>::iterator at) {
    std::lock_guard lock(mutex_);
    pending_.erase(at);
  }

  static constexpr std::size_t kRecentWrites = 16;

  mutable std::mutex mutex_;
  std::optional<CacheFileSignature> value_;
  std::deque<CacheFileSignature> recent_;
  std::multiset<Clock::time_point> pending_;
};

}  // namespace kelmo::bridge
