#pragma once
// Thin wrappers over the POSIX calls the file backend makes, each failure turned into a
// StoreError that names the call and the path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kelmo/sync_server/workspace_store.h"

namespace kelmo::sync_server::posix {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

StoreError error_of(const char* call, const std::filesystem::path& path);

StoreResult<Fd> open(const std::filesystem::path& path, int flags, unsigned mode = 0644);
StoreResult<Fd> open_dir(const std::filesystem::path& path);
// Every byte of `bytes`, retrying short writes.
StoreResult<void> write_all(const Fd& fd, std::span<const std::uint8_t> bytes,
                            const std::filesystem::path& path);
StoreResult<void> sync(const Fd& fd, const std::filesystem::path& path);
StoreResult<void> sync_data(const Fd& fd, const std::filesystem::path& path);
StoreResult<void> sync_dir(const std::filesystem::path& dir);
StoreResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
// Creates `path` with `bytes` durably: written to a temporary name, synced, renamed, and the
// directory synced.
StoreResult<void> write_file_atomically(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes);

}  // namespace kelmo::sync_server::posix
