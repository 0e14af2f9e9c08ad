#include "kelmo/bridge/heap_pages.h"

#include <unistd.h>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace kelmo::bridge {

namespace {

constexpr const char* kTunable = "glibc.malloc.hugetlb";
// Carries the process name across the restart, which runs /proc/self/exe and would otherwise
// leave the process named "exe" (what process lists and pkill go by). Read and removed first
// thing, so that nothing the bridge starts sees it.
constexpr const char* kNameVariable = "KELMO_BRIDGE_PROCESS_NAME";

// Only the "madvise" mode needs the heap's consent; "always" gives huge pages anyway and
// "never" gives none.
bool huge_pages_on_request() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return mode.find("[madvise]") != std::string::npos;
}

}  // namespace

void request_huge_page_heap(char** argv) {
#if defined(__linux__) && defined(__GLIBC__)
  if (const char* name = std::getenv(kNameVariable)) {
    ::prctl(PR_SET_NAME, name);
    ::unsetenv(kNameVariable);
  }
  if (argv == nullptr || argv[0] == nullptr) return;
  if (const char* off = std::getenv("KELMO_BRIDGE_HUGE_PAGES"); off && std::string(off) == "0")
    return;
  const char* current = std::getenv("GLIBC_TUNABLES");
  const std::string before = current ? current : "";
  // Set already: by this function before the restart, or by whoever started us.
  if (before.find(kTunable) != std::string::npos) return;
  if (!huge_pages_on_request()) return;
  const std::string wanted = (before.empty() ? "" : before + ":") + kTunable + "=1";
  if (::setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
  char name[16] = {};  // the kernel keeps at most 15 bytes of it
  if (::prctl(PR_GET_NAME, name) == 0 && name[0] != '\0') ::setenv(kNameVariable, name, 1);
  ::execv("/proc/self/exe", argv);
  // Could not start again: carry on with ordinary pages.
  ::unsetenv(kNameVariable);
  if (current) ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
  else ::unsetenv("GLIBC_TUNABLES");
#else
  (void)argv;
#endif
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnHeap = false;  // the sanitizer's allocator serves malloc
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnHeap = false;
#else
constexpr bool kOwnHeap = true;
#endif
#else
constexpr bool kOwnHeap = true;
#endif

// Pieces the room is set aside in: below the largest mmap threshold the library accepts, so
// that they come from the heap's top.
constexpr std::size_t kPiece = 16u << 20;
constexpr int kLargestMmapThreshold = static_cast<int>(2 * kPiece);
// Afterwards: where the library's own adjustment takes the thresholds once blocks that large
// have come and gone (a save allocates blocks of the file's size), so that saves keep reusing
// heap memory instead of mapping fresh pages each time.
constexpr int kTrimThresholdAfter = 2 * kLargestMmapThreshold;
// Faulted in a slice at a time, so that the thread can stop between slices.
constexpr std::size_t kSlice = 4u << 20;

}  // namespace

HeapWarmup::HeapWarmup(std::size_t bytes) {
#if defined(__linux__) && defined(__GLIBC__) && defined(MADV_POPULATE_WRITE)
  if (!kOwnHeap || bytes < kPiece) return;
  if (const char* off = std::getenv("KELMO_BRIDGE_HEAP_WARMUP"); off && std::string(off) == "0")
    return;
  // Keep what is freed on the heap (neither trimmed nor mapped apart) until the warm-up ends.
  if (::mallopt(M_TRIM_THRESHOLD, INT32_MAX) == 0) return;
  if (::mallopt(M_MMAP_THRESHOLD, kLargestMmapThreshold) == 0) {
    ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdAfter);
    return;
  }
  active_ = true;
  // Pieces taken one after the other come from the top of the heap, which they extend; freed,
  // they join the top again, and the next allocations are carved from the same addresses.
  std::vector<void*> pieces;
  for (std::size_t taken = 0; taken < bytes; taken += kPiece) {
    void* p = std::malloc(kPiece);
    if (p == nullptr) break;
    pieces.push_back(p);
  }
  if (pieces.empty()) return;
  auto* first = static_cast<unsigned char*>(pieces.front());
  auto* last = static_cast<unsigned char*>(pieces.back()) + kPiece;
  const bool contiguous = std::is_sorted(pieces.begin(), pieces.end()) &&
                          static_cast<std::size_t>(last - first) < (pieces.size() + 1) * kPiece;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) std::free(*it);
  if (!contiguous) return;  // not one run of the heap: nothing to fault in ahead
  try {
    thread_ = std::thread([this, first, last] { fault_in(first, last); });
  } catch (const std::system_error&) {
    // No thread to be had: the pages are faulted in where they are first used.
  }
#else
  (void)bytes;
#endif
}

void HeapWarmup::fault_in(unsigned char* begin, unsigned char* end) {
#if defined(__linux__) && defined(__GLIBC__) && defined(MADV_POPULATE_WRITE)
  // Only idle time: the open's own threads come first.
  sched_param idle{};
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto at = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const auto stop = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  while (at < stop && !stop_.load(std::memory_order_relaxed)) {
    const std::uintptr_t n = std::min<std::uintptr_t>(kSlice, stop - at);
    // Faults the pages in as a write would, without changing what they hold; an older kernel
    // refuses the advice, and the pages are then faulted in where they are first used.
    if (::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;
    at += n;
  }
#else
  (void)begin;
  (void)end;
#endif
}

HeapWarmup::~HeapWarmup() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
#if defined(__linux__) && defined(__GLIBC__)
  if (!active_) return;
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdAfter);
  ::malloc_trim(0);
#endif
}

}  // namespace kelmo::bridge
