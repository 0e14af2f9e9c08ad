// One workspace save, taken apart: builds a workspace of pages of paragraphs through the core
// (2,000 pages of 50 blocks by default), opens it again from its file as the bridge would, then
// repeats a one-character edit of one paragraph and times, each on its own, the engine's snapshot
// export and the whole save (export, atomic write, digest), beside the bare atomic write of the
// exported bytes. Prints one JSON object.
//
//   kelmo-save-bench [pages] [blocks per page] [runs]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelmo/core/doc_schema.h"
#include "kelmo/core/persistence.h"
#include "kelmo/core/workspace.h"
#include "bench_workspace.h"
#include "zuvo/encoding.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ordered_json summary(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {{"median_ms", samples[samples.size() / 2]},
          {"min_ms", samples.front()},
          {"max_ms", samples.back()},
          {"runs", samples.size()}};
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kelmo-save-bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int blocks_per_page = argc > 2 ? std::max(3, std::atoi(argv[2])) : 50;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;

  std::string dir_text =
      (std::filesystem::temp_directory_path() / "kelmo-save-bench-XXXXXX").string();
  if (::mkdtemp(dir_text.data()) == nullptr) fail("mkdtemp failed");
  const std::filesystem::path dir = dir_text;

  auto config = kelmo::KelmoConfig::for_data_dir(dir, "default");
  if (!config) fail("config: " + config.error().message());
  auto ws = kelmo::KelmoWorkspace::open(std::move(*config));
  if (!ws) fail("open: " + ws.error().message());
  const std::string middle_page = kelmo::bench::fill_bench_pages(*ws, pages, blocks_per_page);
  const std::filesystem::path path = ws->config().workspace_path;
  {
    auto lock = kelmo::FileLock::exclusive(path);
    if (!lock) fail("lock: " + lock.error().message());
    if (!ws->save_unlocked()) fail("first save failed");
  }
  // Opened again from the file, as the bridge finds it.
  ws = kelmo::KelmoWorkspace::open(kelmo::KelmoConfig::for_data_dir(dir, "default").value());
  if (!ws) fail("reopen: " + ws.error().message());
  auto lock = kelmo::FileLock::exclusive(path);
  if (!lock) fail("lock: " + lock.error().message());
  auto page = ws->pages().get(middle_page)->as_map().value();
  auto ordered = kelmo::collect_ordered_blocks(kelmo::blocks(page).value()).value();
  auto edited = kelmo::block_text(ordered[ordered.size() / 2].block).value();

  std::vector<double> export_samples, save_samples, floor_samples;
  double first_save_ms = 0;
  size_t bytes = 0;
  // Run -1 is not counted: the first save after opening has one-time work of its own.
  for (int i = -1; i < runs; ++i) {
    if (i % 2 == 0 || i < 0) {
      edited.insert(0, "x").value();
    } else {
      edited.delete_(0, 1).value();
    }
    ws->doc().commit();
    auto start = Clock::now();
    if (!ws->save_unlocked()) fail("save failed");
    if (i < 0) {
      first_save_ms = ms_since(start);
      edited.delete_(0, 1).value();
      ws->doc().commit();
      continue;
    }
    save_samples.push_back(ms_since(start));
    start = Clock::now();
    auto exported = zuvo::export_doc(ws->doc(), zuvo::ExportMode::snapshot());
    export_samples.push_back(ms_since(start));
    if (!exported) fail("export failed");
    bytes = exported->size();
    start = Clock::now();
    if (!kelmo::atomic_write(dir / "floor" / "workspace.zuvo", *exported)) fail("write failed");
    floor_samples.push_back(ms_since(start));
  }

  ordered_json out;
  out["pages"] = pages;
  out["blocks_per_page"] = blocks_per_page;
  out["snapshot_bytes"] = bytes;
  out["first_save_ms"] = first_save_ms;
  out["save"] = summary(save_samples);
  // Exports right after a save: nothing changed in between.
  out["export_unchanged"] = summary(export_samples);
  out["floor_atomic_write"] = summary(floor_samples);
  out["save_over_atomic_write"] =
      out["save"]["median_ms"].get<double>() / out["floor_atomic_write"]["median_ms"].get<double>();
  std::printf("%s\n", out.dump(2).c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
