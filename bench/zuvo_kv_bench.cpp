// Figures for the key-value table: building, importing, re-exporting (unchanged and after one
// edit), point reads and scans, for growing entry counts. Prints one JSON object.
//
//   zuvo-kv-bench [max_entries]

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "zuvo/kv/mem_kv_store.h"

using namespace zuvo::kv;

namespace {

// Thread CPU time: the figures stay comparable on a busy machine.
double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Keys shaped like the op-log's: 8-byte peer and 4-byte counter, big-endian.
Bytes key_for(std::uint64_t peer, std::uint32_t counter) {
  // Big-endian bytes make bytewise order follow the peer, then the counter. Peer 3 with counter
  // 500 gives seven zero bytes, 03, then 00 00 01 F4.
  Bytes k(12);
  for (int i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(peer >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) k[8 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  return k;
}

// Output is printed run by run, so a failure leaves the JSON on standard output unfinished, with
// exit status 1.
void die(const char* what) {
  std::fprintf(stderr, "zuvo-kv-bench: %s failed\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t max_entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  std::mt19937_64 rng(42);
  std::printf("{\"benchmark\":\"zuvo-kv\",\"runs\":[");
  bool first_run = true;
  // The default limit of 200000 gives runs of 1000, 10000 and 100000 entries.
  for (std::size_t n = 1000; n <= max_entries; n *= 10) {
    MemKvStore store;
    double t0 = now_ms();
    for (std::size_t i = 0; i < n; ++i) {
      // Lengths run from 64 to 191 bytes. Making the value and the key falls within set_ms.
      Bytes value(64 + rng() % 128);
      for (auto& c : value) c = static_cast<std::uint8_t>("abcdefgh"[rng() % 8]);
      // Counter i is unique within the run, so n distinct keys are stored, spread over peers 0 to
      // 6; the scan count check relies on this.
      if (!store.set(key_for(i % 7, static_cast<std::uint32_t>(i)), value)) die("set");
    }
    const double set_ms = now_ms() - t0;

    t0 = now_ms();
    auto bytes = store.export_shared();
    if (!bytes) die("export");
    const double export_ms = now_ms() - t0;

    MemKvStore loaded;
    t0 = now_ms();
    if (!loaded.import_all(*bytes)) die("import");
    const double import_ms = now_ms() - t0;

    t0 = now_ms();
    // Nothing was set since the import, so this measures the unchanged case.
    if (!loaded.export_shared()) die("re-export");
    const double reexport_unchanged_ms = now_ms() - t0;

    t0 = now_ms();
    const std::size_t gets = std::min<std::size_t>(n, 100000);
    for (std::size_t i = 0; i < gets; ++i) {
      // The same formula as in the set loop turns j into a stored key, so an absent value is a
      // failure too: v tests the call, *v the presence.
      const std::size_t j = rng() % n;
      auto v = loaded.get(key_for(j % 7, static_cast<std::uint32_t>(j)));
      if (!v || !*v) die("get");
    }
    const double get_ns = (now_ms() - t0) * 1e6 / static_cast<double>(gets);

    t0 = now_ms();
    std::size_t seen = 0;
    MergeIterator fwd = loaded.scan(Bound::unbounded(), Bound::unbounded());
    while (true) {
      auto e = fwd.next();
      if (!e) die("scan");
      // An empty inner value marks the end of the scan, while an empty outer one is an error.
      if (!*e) break;
      ++seen;
    }
    const double scan_ms = now_ms() - t0;
    if (seen != n) die("scan count");

    t0 = now_ms();
    MergeIterator back = loaded.scan(Bound::unbounded(), Bound::unbounded());
    while (true) {
      auto e = back.next_back();
      if (!e) die("scan back");
      if (!*e) break;
    }
    const double scan_back_ms = now_ms() - t0;

    // Made before the clock starts, so only the export is timed. With 1000 entries, 500 % 7 is 3,
    // so the edit replaces a stored value; with 10000, 5000 % 7 is 2, so it adds a key.
    if (!loaded.set(key_for(3, static_cast<std::uint32_t>(n / 2)), Bytes(80, 'x'))) die("edit");
    t0 = now_ms();
    auto edited = loaded.export_shared();
    if (!edited) die("export after edit");
    const double export_one_edit_ms = now_ms() - t0;

    std::printf(
        "%s{\"entries\":%zu,\"table_bytes\":%zu,\"set_ms\":%.3f,\"export_ms\":%.3f,"
        "\"import_ms\":%.3f,\"reexport_unchanged_ms\":%.4f,\"export_after_one_edit_ms\":%.3f,"
        "\"get_ns\":%.1f,\"scan_ms\":%.3f,\"scan_back_ms\":%.3f}",
        first_run ? "" : ",", n, (*bytes)->size(), set_ms, export_ms, import_ms,
        reexport_unchanged_ms, export_one_edit_ms, get_ns, scan_ms, scan_back_ms);
    first_run = false;
  }
  std::printf("]}\n");
  return 0;
}
