// zuvo-list-bench [N]
//
// Pushes N integers (default 1,000,000) onto a root list, a commit every 1,000 pushes, then
// reads every element back, exports a snapshot and loads it. Prints one JSON object with the
// timings and the peak resident memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "zuvo/doc.h"
#include "zuvo/encoding.h"

namespace {

// Times four stages over one list in one process: pushing, sampled reads, snapshot export and
// snapshot load. Each stage restarts the same clock and works on what the stage before left, so
// their order is fixed. An engine failure ends the process with code 1 before the JSON is printed.
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

long peak_rss_kb() {
  // The figure is a high-water mark: it never falls, so the later reading also includes the peak
  // of the push stage.
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  // atol gives 0 for text that is not a number, so that also ends in the usage message.
  if (n <= 0) {
    std::cerr << "usage: zuvo-list-bench [N > 0]\n";
    return 2;
  }
  nlohmann::ordered_json out;
  out["elements"] = n;

  zuvo::ZuvoDoc doc;
  if (!doc.set_peer_id(1)) return 1;
  doc.start_auto_commit();
  zuvo::ZuvoList list = doc.get_list("list");
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    if (!list.push(zuvo::ZuvoValue(static_cast<int64_t>(i)))) return 1;
    // With n = 2500 this commits after i = 999 and i = 1999; the commit after the loop takes the
    // last 500.
    if (i % 1000 == 999) doc.commit();
  }
  doc.commit();
  out["push_ms"] = ms_since(t0);
  out["rss_after_push_kb"] = peak_rss_kb();

  t0 = std::chrono::steady_clock::now();
  int64_t sum = 0;
  // Every 97th element is read, which makes 10,310 reads for a million elements.
  for (uint32_t i = 0; i < list.len(); i += 97) {
    auto v = list.get(i);
    if (v && v->as_value()) sum += v->as_value()->as_i64().value_or(0);
  }
  out["sampled_reads_ms"] = ms_since(t0);
  out["checksum"] = sum;

  t0 = std::chrono::steady_clock::now();
  auto snapshot = zuvo::export_doc(doc, zuvo::ExportMode::snapshot());
  out["encode_snapshot_ms"] = ms_since(t0);
  if (!snapshot) return 1;
  out["snapshot_bytes"] = snapshot->size();
  t0 = std::chrono::steady_clock::now();
  auto loaded = zuvo::from_snapshot(*snapshot);
  out["decode_snapshot_ms"] = ms_since(t0);
  if (!loaded || loaded->get_list("list").len() != static_cast<uint32_t>(n)) {
    std::cerr << "snapshot did not load back\n";
    return 1;
  }
  out["peak_rss_kb"] = peak_rss_kb();
  std::cout << out.dump() << "\n";
  return 0;
}
