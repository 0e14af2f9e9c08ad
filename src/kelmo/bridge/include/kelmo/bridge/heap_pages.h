#pragma once
// Opening a large workspace allocates hundreds of megabytes in small pieces. With 4 KiB pages the
// kernel takes one fault per page touched, which on virtual machines costs about half of the
// start-up time (and much of every save). The C library backs its heap with transparent huge
// pages only when asked at process start, so the bridge asks for it and starts itself again,
// once, before doing anything else.

#include <atomic>
#include <cstddef>
#include <thread>

namespace kelmo::bridge {

// Returns only when the heap is already set up (or cannot be): otherwise the process image is
// replaced by a fresh start of the same executable with the same arguments, descriptors and
// process name. KELMO_BRIDGE_HUGE_PAGES=0 turns it off.
void request_huge_page_heap(char** argv);

// While opening a workspace the main thread spends much of its time in the kernel zeroing fresh
// heap pages as it first touches them, while the second core waits for work. HeapWarmup sets
// aside heap room for the open and has a thread fault it in ahead of the main thread (the
// pages' contents are not touched); the thread runs on idle time only. When it goes, the thread
// stops, room left unused is given back, and the allocator keeps thresholds like those its own
// adjustment reaches once blocks of the file's size have come and gone. Does nothing where the
// C library or a sanitizer would not keep the heap as it expects.
class HeapWarmup {
 public:
  // `bytes`: about what the work ahead will allocate on this thread.
  explicit HeapWarmup(std::size_t bytes);
  ~HeapWarmup();
  HeapWarmup(const HeapWarmup&) = delete;
  HeapWarmup& operator=(const HeapWarmup&) = delete;

 private:
  void fault_in(unsigned char* begin, unsigned char* end);

  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool active_ = false;
};

}  // namespace kelmo::bridge
