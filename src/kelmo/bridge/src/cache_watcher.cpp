#include "kelmo/bridge/cache_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "kelmo/bridge/host_events.h"
#include "kelmo/bridge/logging.h"

namespace kelmo::bridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCacheOwnWriteChecks = 10;

// Changes only: a read of the file (this process refreshing) must not look like a save.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                IN_MOVE_SELF;

std::string errno_text(int code) { return std::system_category().message(code); }

class InotifyFd {
 public:
  explicit InotifyFd(int fd) : fd_(fd) {}
  ~InotifyFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  InotifyFd(const InotifyFd&) = delete;
  InotifyFd& operator=(const InotifyFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct WatchContext {
  RuntimeState runtime;
  std::filesystem::path cache_path;
  std::filesystem::path directory;
  std::shared_ptr<InternalWriteSlot> last_internal_write;
};

// One matching event: steps 4 to 8 of the loop.
void handle_change(const WatchContext& ctx, Clock::time_point& last_emitted) {
  if (Clock::now() - last_emitted < kCacheQuietPeriod) return;
  // A loaded machine can take longer than the settle delay between this process's save and
  // its record of it; give the record a few more settle periods before calling it foreign.
  for (int attempt = 0;; ++attempt) {
    std::this_thread::sleep_for(kCacheSettleDelay);
    std::optional<CacheFileSignature> current = cache_file_signature(ctx.cache_path);
    std::optional<CacheFileSignature> own =
        ctx.last_internal_write ? ctx.last_internal_write->load() : std::nullopt;
    if (current && own && *current == *own) return;
    if (!current || attempt + 1 >= kCacheOwnWriteChecks) break;
  }
  last_emitted = Clock::now();
  emit_workspace_changed_from_source(ctx.runtime, kLocalCacheSource, "local_snapshot_changed",
                                     std::nullopt, std::nullopt);
}

void watch_loop(const WatchContext& ctx) {
  InotifyFd fd(::inotify_init1(IN_CLOEXEC));
  if (fd.get() < 0) {
    int code = errno;
    log::bridge()->warn("cache watcher setup failed error={:?}", errno_text(code));
    return;
  }
  if (::inotify_add_watch(fd.get(), ctx.directory.c_str(), kWatchMask) < 0) {
    int code = errno;
    log::bridge()->warn("cache watcher failed error={:?} path={:?}", errno_text(code),
                        ctx.directory.string());
    return;
  }
  // Steady clocks start near zero at boot; never step before the epoch.
  Clock::time_point now = Clock::now();
  Clock::time_point last_emitted = now.time_since_epoch() >= std::chrono::seconds(1)
                                       ? now - std::chrono::seconds(1)
                                       : Clock::time_point{};

  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      int code = errno;
      if (code == EINTR) continue;
      log::bridge()->warn("cache watcher event failed error={:?}", errno_text(code));
      if (code == EAGAIN) continue;
      return;  // The descriptor is unusable; nothing more will arrive.
    }
    if (got == 0) return;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + offset, sizeof(event));
      const char* name = buffer.data() + offset + sizeof(inotify_event);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (offset > got) break;
      if (event.mask & IN_Q_OVERFLOW) {
        log::bridge()->warn("cache watcher event failed error={:?}",
                            "file-change event queue overflowed");
        continue;
      }
      // Events on the directory itself name no file; only named files can be the cache.
      if (event.len == 0) continue;
      std::filesystem::path event_path = ctx.directory / std::string(name, ::strnlen(name, event.len));
      if (!event_matches_cache_path(event_path, ctx.cache_path)) continue;
      handle_change(ctx, last_emitted);
    }
  }
}

}  // namespace

bool event_matches_cache_path(const std::filesystem::path& event_path,
                              const std::filesystem::path& cache_path) {
  if (event_path.empty()) return false;
  if (event_path == cache_path) return true;
  return event_path.has_filename() && cache_path.has_filename() &&
         event_path.filename() == cache_path.filename();
}

void start_local_cache_watcher(const RuntimeState& runtime,
                               const std::filesystem::path& cache_path,
                               std::shared_ptr<InternalWriteSlot> last_internal_write) {
  std::filesystem::path directory = cache_path.parent_path();
  if (directory.empty()) {
    log::bridge()->warn("cache watcher skipped: path has no parent path={:?}",
                        cache_path.string());
    return;
  }
  WatchContext ctx{runtime, cache_path, std::move(directory), std::move(last_internal_write)};
  // Runs until the process exits; std::thread throws when it cannot start, which is fatal.
  std::thread([ctx = std::move(ctx)] { watch_loop(ctx); }).detach();
}

}  // namespace kelmo::bridge
