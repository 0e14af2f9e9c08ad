#include "kelmo/bridge/heap_pages.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kelmo::bridge {

namespace {

constexpr const char* kTunable = "glibc.malloc.hugetlb";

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
  ::execv("/proc/self/exe", argv);
  // Could not start again: carry on with ordinary pages.
  if (current) ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
  else ::unsetenv("GLIBC_TUNABLES");
#else
  (void)argv;
#endif
}

}  // namespace kelmo::bridge
