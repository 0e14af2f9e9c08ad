#include "kelmo/core/persistence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "kelmo/core/random.h"
#include "kelmo/model/unicode.h"

namespace kelmo {
namespace fs = std::filesystem;

namespace {

KelmoError last_os_error() { return KelmoError::io_errno(errno); }

// The I/O error of a path that names something other than a file or a directory.
std::error_code not_a_regular_file() {
  class Category final : public std::error_category {
   public:
    const char* name() const noexcept override { return "kelmo.file"; }
    std::string message(int) const override { return "not a regular file"; }
  };
  static const Category category;
  return std::error_code(1, category);
}

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

KelmoResult<void> create_parent_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);  // mode 0777 before the umask
  if (ec) return KelmoError::io(ec);
  return {};
}

std::string temp_file_name(const fs::path& target) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = target.filename().native();
  if (!is_valid_utf8(name)) name = "kelmo";
  std::uint8_t random[6];
  fill_random_bytes(random);
  std::string out = "." + name + ".";
  for (std::uint8_t b : random) out += kAlphabet[b % (sizeof(kAlphabet) - 1)];
  out += ".tmp";
  return out;
}

// Writes the pieces one after the other, as many per call as writev takes, resuming after short
// writes and interrupted calls.
KelmoResult<void> write_all(int fd, ByteSpans pieces) {
  constexpr std::size_t kMaxIov = 1024;  // IOV_MAX on Linux
  std::size_t index = 0;
  std::size_t offset = 0;  // bytes of pieces[index] already written
  struct iovec iov[kMaxIov];
  while (index < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = index; i < pieces.size() && count < kMaxIov; ++i) {
      const std::size_t skip = i == index ? offset : 0;
      if (pieces[i].size() == skip) continue;
      iov[count].iov_base = const_cast<std::uint8_t*>(pieces[i].data() + skip);
      iov[count].iov_len = pieces[i].size() - skip;
      ++count;
    }
    if (count == 0) break;
    ssize_t n = ::writev(fd, iov, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return KelmoError::io_errno(EIO);
    auto left = static_cast<std::size_t>(n);
    while (index < pieces.size() && left >= pieces[index].size() - offset) {
      left -= pieces[index].size() - offset;
      ++index;
      offset = 0;
    }
    offset += left;
  }
  return {};
}

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

KelmoResult<void> pwrite_all(int fd, std::span<const std::uint8_t> bytes, off_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return KelmoError::io_errno(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes, syncs and closes the temporary file; the caller removes it on failure. With
// `head_ready`, the first piece is written last, once head_ready has returned.
KelmoResult<void> fill_temp_file(int raw_fd, ByteSpans bytes,
                                 const std::function<void()>* head_ready) {
  FdGuard fd(raw_fd);
  if (head_ready && !bytes.empty()) {
    if (::lseek(fd.get(), static_cast<off_t>(bytes[0].size()), SEEK_SET) < 0)
      return last_os_error();
    ZUVO_TRY(write_all(fd.get(), bytes.subspan(1)));
    (*head_ready)();
    ZUVO_TRY(pwrite_all(fd.get(), bytes[0], 0));
  } else {
    ZUVO_TRY(write_all(fd.get(), bytes));
  }
  if (fsync_retrying(fd.get()) != 0) return last_os_error();
  // close() can report a delayed write error; after a successful fsync it should not, but a
  // failure must not be mistaken for success.
  if (::close(fd.release()) != 0 && errno != EINTR) return last_os_error();
  return {};
}

}  // namespace

fs::path lock_path_for(const fs::path& path) {
  fs::path out = path;
  out += ".lock";
  return out;
}

KelmoResult<FileLock> FileLock::exclusive(const fs::path& path) {
  ZUVO_TRY(create_parent_dirs(path.parent_path()));
  fs::path lock_path = lock_path_for(path);
  int raw;
  do {
    raw = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return last_os_error();
  FdGuard fd(raw);
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_os_error();
  return FileLock(fd.release(), std::move(lock_path));
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lock_path_(std::move(other.lock_path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    lock_path_ = std::move(other.lock_path_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);  // an unlock error is harmless: close releases the lock anyway
  ::close(fd_);
  fd_ = -1;
}

KelmoResult<void> atomic_write(const fs::path& path, std::string_view bytes) {
  return atomic_write(path,
                      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

constexpr std::int64_t kNano = 1'000'000'000;

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNano + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNano + st.st_ctim.tv_nsec};
}

// Steps of an atomic write that only the kept form needs: `before_rename` sees the finished
// temporary file, `after_rename` runs once the new name is durable.
struct WriteHooks {
  std::function<void(const fs::path& temp)> before_rename;
  std::function<void()> after_rename;
};

KelmoResult<void> replace_file(const fs::path& path, ByteSpans bytes, const WriteHooks* hooks,
                               const std::function<void()>* head_ready = nullptr) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  ZUVO_TRY(create_parent_dirs(dir));

  // A name collision with another writer's temporary file is retried with fresh randomness.
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = dir / temp_file_name(path);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST && errno != EINTR) return last_os_error();
  }
  if (raw < 0) return last_os_error();

  auto filled = fill_temp_file(raw, bytes, head_ready);
  if (!filled) {
    ::unlink(temp.c_str());
    return filled.error();
  }
  if (hooks) hooks->before_rename(temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    KelmoError error = last_os_error();
    ::unlink(temp.c_str());
    return error;
  }

  int dir_raw;
  do {
    dir_raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir_raw < 0 && errno == EINTR);
  if (dir_raw < 0) return last_os_error();
  FdGuard dir_fd(dir_raw);
  if (fsync_retrying(dir_fd.get()) != 0) return last_os_error();
  if (hooks) hooks->after_rename();
  return {};
}

}  // namespace

KelmoResult<void> atomic_write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return replace_file(path, ByteSpans(&bytes, 1), nullptr);
}

KelmoResult<std::optional<WrittenFile>> atomic_write_kept(const fs::path& path,
                                                          std::span<const std::uint8_t> bytes) {
  return atomic_write_kept(path, ByteSpans(&bytes, 1));
}

KelmoResult<std::optional<WrittenFile>> atomic_write_kept(const fs::path& path, ByteSpans bytes,
                                                          const std::function<void()>& head_ready) {
  // Changes in place: contents, size, times, mode, links (a rename over the file drops its link
  // count). Our own rename raises none of these.
  constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
  std::optional<WrittenFile> kept;
  // Opened and watched before the rename, so that no change after it can go unseen.
  WriteHooks hooks;
  hooks.before_rename = [&kept](const fs::path& temp) {
    const int pin = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (pin < 0) return;
    WrittenFile file(pin, ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (file.watch_fd_ < 0 || ::inotify_add_watch(file.watch_fd_, temp.c_str(), kMask) < 0) return;
    kept = std::move(file);
  };
  hooks.after_rename = [&kept] {
    struct stat st {};
    if (!kept) return;
    if (::fstat(kept->pin_fd_, &st) != 0) {
      kept.reset();
      return;
    }
    kept->stamp_ = stamp_of(st);
  };
  ZUVO_TRY(replace_file(path, bytes, &hooks, head_ready ? &head_ready : nullptr));
  return kept;
}

WrittenFile::WrittenFile(WrittenFile&& other) noexcept
    : pin_fd_(std::exchange(other.pin_fd_, -1)),
      watch_fd_(std::exchange(other.watch_fd_, -1)),
      stamp_(other.stamp_),
      disturbed_(other.disturbed_) {}

WrittenFile& WrittenFile::operator=(WrittenFile&& other) noexcept {
  if (this != &other) {
    close_all();
    pin_fd_ = std::exchange(other.pin_fd_, -1);
    watch_fd_ = std::exchange(other.watch_fd_, -1);
    stamp_ = other.stamp_;
    disturbed_ = other.disturbed_;
  }
  return *this;
}

WrittenFile::~WrittenFile() { close_all(); }

void WrittenFile::close_all() {
  if (pin_fd_ >= 0) ::close(std::exchange(pin_fd_, -1));
  if (watch_fd_ >= 0) ::close(std::exchange(watch_fd_, -1));
}

bool WrittenFile::unchanged_at(const fs::path& path) {
  if (disturbed_ || pin_fd_ < 0 || watch_fd_ < 0) return false;
  // Any event at all (a change, a dropped watch, an overflowing queue) ends the trust; so does a
  // failed read other than "nothing queued".
  alignas(inotify_event) char events[sizeof(inotify_event) + NAME_MAX + 1];
  const ssize_t n = ::read(watch_fd_, events, sizeof events);
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    disturbed_ = true;
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || stamp_of(st) != stamp_) {
    disturbed_ = true;
    return false;
  }
  return true;
}

std::optional<FileStamp> settled_file_stamp(const fs::path& path) {
  // Far more than one step of the file system's clock.
  constexpr std::int64_t kSettledNs = 50'000'000;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const FileStamp stamp = stamp_of(st);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * kNano + now.tv_nsec;
  if (std::max(stamp.modified_ns, stamp.changed_ns) > now_ns - kSettledNs) return std::nullopt;
  return stamp;
}

KelmoResult<std::optional<std::vector<std::uint8_t>>> read_optional_file(const fs::path& path) {
  int raw;
  do {
    // Not blocking: a named pipe put in the file's place must not hold the caller forever.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return last_os_error();
  }
  FdGuard fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  // Only a regular file holds data: a pipe could block or never end, a device never end.
  if (S_ISDIR(st.st_mode)) return KelmoError::io_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return KelmoError::io(not_a_regular_file());
  std::vector<std::uint8_t> bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace kelmo
