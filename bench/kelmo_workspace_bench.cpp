// Times the workspace's read paths on a large workspace (2,000 pages of 50 blocks) and prints
// the figures as one JSON object. Not a test: run it by hand or from a benchmark job.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelmo/core/workspace.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Median wall and processor time of `runs` calls, in milliseconds. On a shared machine the
// processor time is the steadier figure.
nlohmann::ordered_json measure(int runs, const std::function<void()>& f) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    f();
    cpu.push_back(cpu_ms() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {{"median_wall_ms", wall[wall.size() / 2]},
          {"median_cpu_ms", cpu[cpu.size() / 2]},
          {"runs", runs}};
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int blocks_per_page = argc > 2 ? std::atoi(argv[2]) : 50;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  std::string dir = (std::filesystem::temp_directory_path() / "kelmo-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;

  // Only the bootstrap save happens; its bytes are never read back.
  auto codec = std::make_shared<kelmo::SnapshotCodec>();
  codec->export_snapshot = [](const zuvo::ZuvoDoc&) {
    return zuvo::Result<std::vector<std::uint8_t>, zuvo::ZuvoEncodeError>(
        std::vector<std::uint8_t>{'b'});
  };
  auto ws = kelmo::KelmoWorkspace::open(kelmo::KelmoConfig::for_data_dir(dir, "bench").value(),
                                        codec);
  if (!ws) {
    std::fprintf(stderr, "open failed: %s\n", ws.error().message().c_str());
    return 1;
  }
  const auto build_start = Clock::now();
  auto all = ws->pages();
  std::string middle_id;
  for (int p = 0; p < pages; ++p) {
    const std::string id = "page-" + std::to_string(p);
    auto page = kelmo::insert_page_with_id(all, id, "Page number " + std::to_string(p)).value();
    auto list = kelmo::blocks(page).value();
    for (int b = 2; b < blocks_per_page; ++b) {
      auto block = kelmo::append_block(page, kelmo::BlockKind::Paragraph).value();
      kelmo::block_text(block).value().insert(0, "Some words in block " + std::to_string(b) +
                                                     " of page " + std::to_string(p)).value();
    }
    if (p == pages / 2) middle_id = id;
  }
  ws->doc().commit();
  const double build_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - build_start).count();

  nlohmann::ordered_json out;
  out["pages"] = pages;
  out["blocks_per_page"] = blocks_per_page;
  out["build_ms"] = build_ms;
  out["get_workspace"] = measure(runs, [&] { (void)ws->view(middle_id).value(); });
  out["search_pages"] = measure(runs, [&] { (void)ws->search_pages("number 1999"); });
  out["search_pages_empty_query"] = measure(runs, [&] { (void)ws->search_pages(""); });
  out["get_page"] = measure(runs, [&] { (void)ws->get_page(middle_id).value(); });
  std::printf("%s\n", out.dump(2).c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
