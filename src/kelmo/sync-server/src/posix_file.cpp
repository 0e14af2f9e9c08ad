/*
 * Wraps descriptor calls so that each failure becomes a StoreError built from errno. Descriptors
 * travel in Fd, which closes them on early returns too. write_file_atomically chains open,
 * write_all, sync, rename and sync_dir, stopping at the first failure, so the target name is only
 * ever switched to contents already synced.
 */
#include "posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelmo::sync_server::posix {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

StoreError error_of(const char* call, const std::filesystem::path& path) {
  // Saved first, because building the message can itself change errno.
  const int err = errno;
  return StoreError::io(std::string(call) + " " + path.string() + ": " + std::strerror(err));
}

StoreResult<Fd> open(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return error_of("open", path);
  return Fd(fd);
}

StoreResult<Fd> open_dir(const std::filesystem::path& path) {
  return open(path, O_RDONLY | O_DIRECTORY);
}

StoreResult<void> write_all(const Fd& fd, std::span<const std::uint8_t> bytes,
                            const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_of("write", path);
    }
    // After a short write only the rest is sent: if 4 of 10 bytes went out, the next round offers
    // 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

StoreResult<void> sync(const Fd& fd, const std::filesystem::path& path) {
  if (::fsync(fd.get()) != 0) return error_of("fsync", path);
  return {};
}

StoreResult<void> sync_data(const Fd& fd, const std::filesystem::path& path) {
  if (::fdatasync(fd.get()) != 0) return error_of("fdatasync", path);
  return {};
}

StoreResult<void> sync_dir(const std::filesystem::path& dir) {
  ZUVO_ASSIGN_OR_RETURN(Fd fd, open_dir(dir));
  return sync(fd, dir);
}

StoreResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  ZUVO_ASSIGN_OR_RETURN(Fd fd, open(path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error_of("fstat", path);
  if (!S_ISREG(st.st_mode)) return StoreError::io("not a regular file: " + path.string());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (true) {
    // st_size is only a first guess. A 100-byte file fills the buffer, which then grows to 65636
    // so that the next read has room and can return 0, the only sign of the end.
    if (done == out.size()) out.resize(out.size() + 65536);  // the file may have grown
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_of("read", path);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

StoreResult<void> write_file_atomically(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) {
  std::filesystem::path tmp = path;
  // Same directory as the target, since rename cannot cross file systems.
  tmp += ".tmp";
  {
    ZUVO_ASSIGN_OR_RETURN(Fd fd, open(tmp, O_WRONLY | O_CREAT | O_TRUNC));
    ZUVO_TRY(write_all(fd, bytes, tmp));
    ZUVO_TRY(sync(fd, tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Built before the unlink, which may overwrite errno.
    StoreError e = error_of("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return sync_dir(path.parent_path());
}

}  // namespace kelmo::sync_server::posix
