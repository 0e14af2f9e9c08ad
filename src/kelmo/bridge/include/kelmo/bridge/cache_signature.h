#pragma once
// What identifies one version of the workspace file, so the watcher can tell this process's own
// saves from other processes' saves.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

namespace kelmo::bridge {

struct CacheFileSignature {
  uint64_t len = 0;
  int64_t modified_sec = 0;
  int64_t modified_nsec = 0;
  bool operator==(const CacheFileSignature&) const = default;
};

// Size and modification time; nullopt on any error (for example a missing file).
std::optional<CacheFileSignature> cache_file_signature(const std::filesystem::path& path);

// The signature of the file right after this process's latest write. Leaf lock, held only to
// copy or store one value.
class InternalWriteSlot {
 public:
  void store(std::optional<CacheFileSignature> signature) {
    std::lock_guard lock(mutex_);
    value_ = signature;
  }
  std::optional<CacheFileSignature> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<CacheFileSignature> value_;
};

}  // namespace kelmo::bridge
