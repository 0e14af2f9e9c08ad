#include "kelmo/bridge/cache_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "kelmo/bridge/host_events.h"
#include "kelmo/bridge/logging.h"

namespace kelmo::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// How long a save seen while one of this process's writing operations runs may wait for that
// operation's record before it counts as foreign.
constexpr std::chrono::seconds kOwnWriteWaitLimit{5};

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

// One event naming the cache file, as the notifier read it.
struct Arrival {
  Clock::time_point at;
  // The file's signature at that moment: by the time the watcher gets to the event, this process
  // may have saved over another process's save, and that save must still count as foreign.
  std::optional<CacheFileSignature> signature;
};

// The quiet period is measured between arrivals: the time the watcher spends on one change
// (settling, waiting for an own write to be recorded) must not swallow a later save.
class ArrivalQueue {
 public:
  void push(Arrival arrival) {
    {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(arrival);
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  // The next arrival; nullopt once closed and drained.
  std::optional<Arrival> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !arrivals_.empty(); });
    if (arrivals_.empty()) return std::nullopt;
    Arrival arrival = arrivals_.front();
    arrivals_.pop_front();
    return arrival;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Arrival> arrivals_;
  bool closed_ = false;
};

struct WatchContext {
  RuntimeState runtime;
  std::filesystem::path cache_path;
  std::filesystem::path directory;
  std::shared_ptr<InternalWriteSlot> last_internal_write;
};

// The notifier: reads the directory's events and queues those naming the cache file.
void read_events(std::shared_ptr<InotifyFd> fd, WatchContext ctx,
                 std::shared_ptr<ArrivalQueue> queue) {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t got = ::read(fd->get(), buffer.data(), buffer.size());
    if (got < 0) {
      int code = errno;
      if (code == EINTR) continue;
      log::bridge()->warn("cache watcher event failed error={:?}", errno_text(code));
      if (code == EAGAIN) continue;
      break;  // The descriptor is unusable; nothing more will arrive.
    }
    if (got == 0) break;
    const Clock::time_point at = Clock::now();
    std::optional<std::optional<CacheFileSignature>> signature;  // read once per batch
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
      std::filesystem::path event_path =
          ctx.directory / std::string(name, ::strnlen(name, event.len));
      if (!event_matches_cache_path(event_path, ctx.cache_path)) continue;
      if (!signature) signature = cache_file_signature(ctx.cache_path);
      queue->push(Arrival{at, *signature});
    }
  }
  queue->close();
}

// Whether the save is this process's own write. A save that lands while one of this process's
// writing operations runs may be that operation's, recorded only once it has saved; wait for the
// record then.
bool is_own_write(const WatchContext& ctx, const Arrival& arrival) {
  if (!arrival.signature || !ctx.last_internal_write) return false;
  const Clock::time_point give_up = arrival.at + kOwnWriteWaitLimit;
  for (;;) {
    if (ctx.last_internal_write->recorded(*arrival.signature)) return true;
    if (!ctx.last_internal_write->write_pending_since(arrival.at) || Clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(kCacheSettleDelay);
  }
}

void watch_changes(const WatchContext& ctx, ArrivalQueue& queue) {
  // Steady clocks start near zero at boot; never step before the epoch.
  Clock::time_point now = Clock::now();
  Clock::time_point last_emitted = now.time_since_epoch() >= std::chrono::seconds(1)
                                       ? now - std::chrono::seconds(1)
                                       : Clock::time_point{};
  while (std::optional<Arrival> arrival = queue.pop()) {
    if (arrival->at - last_emitted < kCacheQuietPeriod) continue;
    // Lets the writer finish and this process record its own write.
    std::this_thread::sleep_until(arrival->at + kCacheSettleDelay);
    if (is_own_write(ctx, *arrival)) continue;
    // When the change would have been reported had this thread kept up with the events.
    last_emitted = arrival->at + kCacheSettleDelay;
    emit_workspace_changed_from_source(ctx.runtime, kLocalCacheSource, "local_snapshot_changed",
                                       std::nullopt, std::nullopt);
  }
}

void watch_loop(const WatchContext& ctx) {
  auto fd = std::make_shared<InotifyFd>(::inotify_init1(IN_CLOEXEC));
  if (fd->get() < 0) {
    int code = errno;
    log::bridge()->warn("cache watcher setup failed error={:?}", errno_text(code));
    return;
  }
  if (::inotify_add_watch(fd->get(), ctx.directory.c_str(), kWatchMask) < 0) {
    int code = errno;
    log::bridge()->warn("cache watcher failed error={:?} path={:?}", errno_text(code),
                        ctx.directory.string());
    return;
  }
  auto queue = std::make_shared<ArrivalQueue>();
  // Like this thread, the notifier runs until the process exits.
  std::thread(read_events, fd, ctx, queue).detach();
  watch_changes(ctx, *queue);
}

}  // namespace

bool event_matches_cache_path(const std::filesystem::path& event_path,
                              const std::filesystem::path& cache_path) {
  if (event_path.empty()) return false;
  if (event_path == cache_path) return true;
  return event_path.has_filename() && cache_path.has_filename() &&
         event_path.filename() == cache_path.filename();
}

void start_local_cache_watcher(const RuntimeState& runtime, const std::filesystem::path& cache_path,
                               std::shared_ptr<InternalWriteSlot> last_internal_write) {
  std::filesystem::path directory = cache_path.parent_path();
  if (directory.empty()) {
    log::bridge()->warn("cache watcher skipped: path has no parent path={:?}", cache_path.string());
    return;
  }
  WatchContext ctx{runtime, cache_path, std::move(directory), std::move(last_internal_write)};
  // Runs until the process exits; std::thread throws when it cannot start, which is fatal.
  std::thread([ctx = std::move(ctx)] { watch_loop(ctx); }).detach();
}

}  // namespace kelmo::bridge
