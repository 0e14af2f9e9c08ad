#pragma once
// Cross-process file lock and atomic file replacement for the files of the data directory.
//
// Every stored file <name> has a lock companion <name>.lock: created on first use (mode 0666
// before the umask), never truncated, written or deleted; only its advisory lock matters.
// Writes go to ".<name>.XXXXXX.tmp" (0600, exclusive) in the same directory and are renamed
// over <name>, so readers see the old or the new file, never a partial one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelmo/core/error.h"

namespace kelmo {

// Bytes given as pieces, to be taken one after the other.
using ByteSpans = std::span<const std::span<const std::uint8_t>>;

// An exclusive advisory (flock) lock on "<path>.lock", held while the object lives. Not
// reentrant: taking the same lock twice in one process blocks, hence the `_unlocked` helpers.
class FileLock {
 public:
  // Creates the parent directories and the lock file when missing, then blocks until the lock
  // is granted. Failures are Io.
  static KelmoResult<FileLock> exclusive(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The lock file's path ("<path>.lock").
  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  FileLock(int fd, std::filesystem::path lock_path) : fd_(fd), lock_path_(std::move(lock_path)) {}
  void release();

  int fd_ = -1;
  std::filesystem::path lock_path_;
};

// "<path>.lock".
std::filesystem::path lock_path_for(const std::filesystem::path& path);

// Replaces the content of `path` atomically: temporary file, write, fsync, rename, directory
// fsync. Creates missing parent directories. On failure (Io) the previous content is intact and
// no temporary file is left behind.
KelmoResult<void> atomic_write(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes);
KelmoResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// What tells one version of a file from another without reading it: an atomic replacement makes
// a new inode, a write in place moves the change time, which no caller can set.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A file this process wrote, kept open so that its inode number cannot pass to another file, and
// watched for writes in place, which file times moving in coarse steps could hide. While the path
// still names it, with the same stamp and no write seen, it holds the bytes this process wrote.
class WrittenFile {
 public:
  WrittenFile(WrittenFile&& other) noexcept;
  WrittenFile& operator=(WrittenFile&& other) noexcept;
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;
  ~WrittenFile();

  // Whether `path` still names this file, untouched since it was written. Once false, always
  // false.
  bool unchanged_at(const std::filesystem::path& path);

 private:
  friend KelmoResult<std::optional<WrittenFile>> atomic_write_kept(
      const std::filesystem::path& path, ByteSpans bytes, const std::function<void()>& head_ready);
  WrittenFile(int pin_fd, int watch_fd) : pin_fd_(pin_fd), watch_fd_(watch_fd) {}
  void close_all();

  int pin_fd_ = -1;
  int watch_fd_ = -1;
  FileStamp stamp_;
  bool disturbed_ = false;
};

// atomic_write that also keeps the new file; nullopt (the file written all the same) when it
// cannot be kept, for instance when no more watches are available.
KelmoResult<std::optional<WrittenFile>> atomic_write_kept(const std::filesystem::path& path,
                                                          std::span<const std::uint8_t> bytes);
// The same for a file whose bytes are the pieces one after the other, written without joining
// them. With `head_ready`, the first piece is written last, after `head_ready` has returned: its
// bytes may still change (a checksum over the rest being filled in, say) while the rest is
// written.
KelmoResult<std::optional<WrittenFile>> atomic_write_kept(
    const std::filesystem::path& path, ByteSpans bytes,
    const std::function<void()>& head_ready = nullptr);

// The file's stamp once it has been left alone for a while, else nullopt (also when it cannot be
// examined). File times advance in coarse steps: two writes in place within one step can leave
// equal stamps, so a stamp vouches for the content only when its times lie well in the past.
std::optional<FileStamp> settled_file_stamp(const std::filesystem::path& path);

// The whole file, or nullopt when it does not exist; any other failure is Io, and so is a path
// that names a directory, a pipe, a device or a socket.
KelmoResult<std::optional<std::vector<std::uint8_t>>> read_optional_file(
    const std::filesystem::path& path);

}  // namespace kelmo
