#include <csignal>
#include <cstdio>
#include <exception>

#include "kelmo/bridge/startup.h"
#include "kelmo/core/error.h"

int main() {
  // A host that closes its end of standard output must not kill the bridge; the writer notices
  // the failed write instead.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    auto result = kelmo::bridge::run_bridge();
    if (!result) {
      std::string report = kelmo::bridge::startup_failure_report(result.error());
      std::fprintf(stderr, "%s\n", report.c_str());
      return 1;
    }
  } catch (const std::exception& error) {
    // Only the runtime's own construction throws here (threads, descriptors).
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return 101;
  }
  return 0;
}
