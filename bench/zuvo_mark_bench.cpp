// zuvo-mark-bench [--marks N] [SIZE...]
//
// For each text size (default 100,000 and 1,000,000 characters) builds a text typed as 16-character
// words at random places (so the text is many separate runs), then applies N random marks
// (default 10,000; a commit every 100) through the public text operations and reads the delta
// once. Mark lengths are drawn up to 1% of the text, so the number of styles over a character is
// the same at every size while a mark covers ten times more runs at ten times the size: the time
// per mark shows how marking grows with the text. Keys cycle through bold, italic, underline and
// link; one mark in five is an unmark. Prints one JSON object.

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zuvo/doc.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Process CPU time: on a shared machine it moves far less than wall time.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long peak_rss_kb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

bool run(uint32_t size, uint32_t marks, nlohmann::ordered_json* out) {
  std::mt19937 rng(size ^ marks);
  zuvo::ZuvoDoc doc;
  if (!doc.set_peer_id(1)) return false;
  doc.start_auto_commit();
  zuvo::ZuvoText text = doc.get_text("t");

  auto t0 = std::chrono::steady_clock::now();
  uint32_t len = 0;
  for (uint32_t i = 0; len < size; ++i) {
    std::string word(16, static_cast<char>('a' + i % 26));
    if (!text.insert(static_cast<uint32_t>(rng() % (len + 1)), word)) return false;
    len += 16;
    if (i % 1000 == 999) doc.commit();
  }
  doc.commit();
  (*out)["chars"] = len;
  (*out)["build_ms"] = ms_since(t0);

  const char* const keys[] = {"bold", "italic", "underline", "link"};
  uint32_t max_span = std::max<uint32_t>(1, len / 100);
  t0 = std::chrono::steady_clock::now();
  double c0 = cpu_ms();
  for (uint32_t m = 0; m < marks; ++m) {
    uint32_t start = static_cast<uint32_t>(rng() % (len - 1));
    uint32_t end = start + 1 + static_cast<uint32_t>(rng() % std::min(max_span, len - start));
    const char* key = keys[m % 4];
    zuvo::ZuvoValue value = m % 5 == 4   ? zuvo::ZuvoValue()
                            : key[0] == 'l' ? zuvo::ZuvoValue("target")
                                            : zuvo::ZuvoValue(true);
    if (!text.mark(start, end, key, value)) return false;
    if (m % 100 == 99) doc.commit();
  }
  doc.commit();
  double mark_ms = ms_since(t0);
  double mark_cpu = cpu_ms() - c0;
  (*out)["marks"] = marks;
  (*out)["mark_total_ms"] = mark_ms;
  (*out)["ms_per_mark"] = mark_ms / marks;
  (*out)["cpu_ms_per_mark"] = mark_cpu / marks;

  t0 = std::chrono::steady_clock::now();
  c0 = cpu_ms();
  size_t items = text.to_delta().size();
  (*out)["to_delta_ms"] = ms_since(t0);
  (*out)["to_delta_cpu_ms"] = cpu_ms() - c0;
  (*out)["delta_items"] = items;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t marks = 10000;
  std::vector<uint32_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--marks") == 0 && i + 1 < argc) {
      marks = static_cast<uint32_t>(std::atol(argv[++i]));
    } else {
      long s = std::atol(argv[i]);
      if (s < 2) {
        std::cerr << "usage: zuvo-mark-bench [--marks N] [SIZE >= 2 ...]\n";
        return 2;
      }
      sizes.push_back(static_cast<uint32_t>(s));
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  nlohmann::ordered_json out;
  out["system"] = "zuvo";
  out["runs"] = nlohmann::ordered_json::array();
  for (uint32_t size : sizes) {
    nlohmann::ordered_json r;
    if (!run(size, marks, &r)) {
      std::cerr << "an edit failed at size " << size << "\n";
      return 1;
    }
    out["runs"].push_back(std::move(r));
  }
  out["peak_rss_kb"] = peak_rss_kb();
  std::cout << out.dump() << "\n";
  return 0;
}
