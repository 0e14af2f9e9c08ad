#pragma once
// Opening a large workspace allocates hundreds of megabytes in small pieces. With 4 KiB pages the
// kernel takes one fault per page touched, which on virtual machines costs about half of the
// start-up time (and much of every save). The C library backs its heap with transparent huge
// pages only when asked at process start, so the bridge asks for it and starts itself again,
// once, before doing anything else.

namespace kelmo::bridge {

// Returns only when the heap is already set up (or cannot be): otherwise the process image is
// replaced by a fresh start of the same executable with the same arguments and descriptors.
// KELMO_BRIDGE_HUGE_PAGES=0 turns it off.
void request_huge_page_heap(char** argv);

}  // namespace kelmo::bridge
