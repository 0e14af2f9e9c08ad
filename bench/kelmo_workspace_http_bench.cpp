// The bridge as the host sees it, on a large workspace: builds 2,000 pages of 50 blocks through
// the core, starts the real bridge executable on that data directory and times start-up and the
// commands a window sends over loopback HTTP. Beside them, the floors the same run measures on
// this machine: the bare atomic write of a file of the snapshot's size, taken in turn with the
// update_page runs so that both see the same load, and reading plus hashing it. Prints one JSON
// object.
//
//   kelmo-workspace-http-bench [pages] [blocks per page] [runs] [start-ups]
//
// KELMO_BENCH_KEEP_SNAPSHOT=path keeps a copy of the built workspace.zuvo there.
// The bridge is looked up beside this executable unless KELMO_BIN_DIR names its directory.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_workspace.h"
#include "bridge_process.h"
#include "kelmo/core/doc_schema.h"
#include "kelmo/core/persistence.h"
#include "kelmo/core/workspace.h"
#include "kelmo/model/content_hash.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelmo::bridge::testing::BridgeProcess;
using kelmo::bridge::testing::HttpReply;
using nlohmann::json;
using nlohmann::ordered_json;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Median and 99th percentile (nearest rank) of the samples, in milliseconds.
ordered_json summary(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto rank = [&](double q) {
    size_t index = static_cast<size_t>(q * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::clamp<size_t>(index, 1, samples.size()) - 1];
  };
  return {{"median_ms", rank(0.5)},
          {"p99_ms", rank(0.99)},
          {"max_ms", samples.back()},
          {"runs", samples.size()}};
}

std::vector<double> repeat(int runs, const std::function<void()>& f) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    out.push_back(ms_since(start));
  }
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kelmo-workspace-http-bench: %s\n", what.c_str());
  std::exit(1);
}

json ok_json(const HttpReply& reply, const char* what) {
  if (reply.status != 200)
    fail(std::string(what) + " answered " + std::to_string(reply.status) + ": " + reply.body);
  return json::parse(reply.body);
}

// A command's reply, timed from the request until the whole reply is in: what the host then does
// with it (here, parsing it to check it) is not the bridge's latency.
HttpReply timed_command(BridgeProcess& bridge, const std::string& name, const std::string& body,
                        std::vector<double>& samples) {
  const auto start = Clock::now();
  HttpReply reply = bridge.command(name, body);
  samples.push_back(ms_since(start));
  return reply;
}

std::string env_for_bridge_dir() {
  if (const char* dir = std::getenv("KELMO_BIN_DIR"); dir && *dir) return dir;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  return std::filesystem::path(self).parent_path().string();
}

// Peak resident set of a live process, from /proc, in KiB.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void drain_events(BridgeProcess& bridge) {
  while (bridge.read_line(std::chrono::milliseconds(1))) {
  }
}

struct Built {
  std::string middle_page_id;
  std::string middle_block_id;
  double build_ms = 0;
  double save_ms = 0;
};

// Pages "Page number N" with a title block and 49 paragraphs, all under random ids, committed
// once and saved with the engine's snapshot format like any save of the bridge.
Built build_workspace(const std::filesystem::path& dir, int pages, int blocks_per_page) {
  auto config = kelmo::KelmoConfig::for_data_dir(dir, "default");
  if (!config) fail("config: " + config.error().message());
  auto ws = kelmo::KelmoWorkspace::open(std::move(*config));
  if (!ws) fail("open: " + ws.error().message());
  Built out;
  const auto start = Clock::now();
  out.middle_page_id = kelmo::bench::fill_bench_pages(*ws, pages, blocks_per_page);
  {
    auto page = ws->pages().get(out.middle_page_id)->as_map().value();
    auto ordered = kelmo::collect_ordered_blocks(kelmo::blocks(page).value()).value();
    out.middle_block_id = ordered[ordered.size() / 2].id;
  }
  // For full-text search: a word in one block of a hundred, and a few pages linking to the middle
  // page (for backlinks).
  {
    std::vector<std::pair<std::string, zuvo::ZuvoMap>> all;
    ws->pages().for_each([&](std::string_view id, const zuvo::ValueOrContainer& value) {
      if (auto page = value.as_map()) all.emplace_back(std::string(id), *page);
    });
    int counted = 0;
    std::vector<zuvo::ZuvoMap> linking;
    for (auto& [id, page] : all) {
      auto ordered = kelmo::collect_ordered_blocks(kelmo::blocks(page).value()).value();
      for (auto& block : ordered) {
        if (++counted % 100 == 0) {
          auto text = kelmo::block_text(block.block).value();
          text.insert(text.len_unicode(), " kiwi").value();
        }
      }
      if (linking.size() < 20 && id != out.middle_page_id) linking.push_back(page);
    }
    for (auto& page : linking) {
      auto block = kelmo::append_block(page, kelmo::BlockKind::PageLink).value();
      kelmo::BlockInput link;
      link.kind = "page_link";
      link.target_page_id = out.middle_page_id;
      if (auto written = ws->update_block(block, link); !written)
        fail("link: " + written.error().message());
    }
    ws->doc().commit();
  }
  out.build_ms = ms_since(start);
  const auto save_start = Clock::now();
  {
    auto lock = kelmo::FileLock::exclusive(ws->config().workspace_path);
    if (!lock) fail("lock: " + lock.error().message());
    if (auto saved = ws->save_unlocked(); !saved) fail("save: " + saved.error().message());
  }
  out.save_ms = ms_since(save_start);
  return out;
}

std::map<std::string, std::string> bridge_env(const std::filesystem::path& dir) {
  return {{"KELMO_HOME", dir.string()},
          {"KELMO_DEV_BRIDGE_BIND", "127.0.0.1:0"},
          {"KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE", "1"},
          {"NO_COLOR", "1"}};
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int blocks_per_page = argc > 2 ? std::max(2, std::atoi(argv[2])) : 50;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;
  const int startups = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  ::setenv("KELMO_BIN_DIR", env_for_bridge_dir().c_str(), 1);

  std::string dir_text =
      (std::filesystem::temp_directory_path() / "kelmo-http-bench-XXXXXX").string();
  if (::mkdtemp(dir_text.data()) == nullptr) fail("mkdtemp failed");
  const std::filesystem::path dir = dir_text;
  const std::filesystem::path file = dir / "workspace.zuvo";

  Built built = build_workspace(dir, pages, blocks_per_page);
  const auto initial_size = std::filesystem::file_size(file);
  // A copy of the built workspace for the engine's own snapshot benchmark, when asked for.
  if (const char* keep = std::getenv("KELMO_BENCH_KEEP_SNAPSHOT"); keep && *keep)
    std::filesystem::copy_file(file, keep, std::filesystem::copy_options::overwrite_existing);

  ordered_json out;
  out["pages"] = pages;
  out["blocks_per_page"] = blocks_per_page;
  out["runs"] = runs;
  out["build_ms"] = built.build_ms;
  out["core_save_ms"] = built.save_ms;
  out["workspace_bytes"] = initial_size;

  // Floors on this machine, for a file of the same size. The write floor is written beside the
  // data directory, not in it, where the bridge watches.
  auto bytes = kelmo::read_optional_file(file).value().value();
  const std::filesystem::path floor_dir = dir.string() + "-floor";
  const std::filesystem::path floor_file = floor_dir / "workspace.zuvo";
  auto write_floor = [&] {
    if (!kelmo::atomic_write(floor_file, bytes)) fail("atomic write failed");
  };
  write_floor();  // creates the directory, outside the figures
  auto hash_samples = repeat(runs, [&] {
    auto read = kelmo::read_optional_file(file).value().value();
    volatile auto first = kelmo::content_hash(read)[0];
    (void)first;
  });

  // Start-up to the ready line (the workspace is opened before it), then a clean stop.
  std::vector<double> startup_samples;
  for (int i = 0; i < startups; ++i) {
    const auto start = Clock::now();
    BridgeProcess bridge(bridge_env(dir));
    if (!bridge.wait_ready()) fail("bridge did not start: " + bridge.stderr_text());
    startup_samples.push_back(ms_since(start));
    bridge.close_stdin();
    if (bridge.wait_exit(std::chrono::seconds(60)) != 0) fail("bridge did not stop cleanly");
  }

  BridgeProcess bridge(bridge_env(dir));
  if (!bridge.wait_ready()) fail("bridge did not start: " + bridge.stderr_text());
  const json page_body = json{{"pageId", built.middle_page_id}};

  // One request first, outside the figures: it builds nothing, but pages the process in.
  std::string revision = ok_json(bridge.command("get_workspace", page_body.dump()),
                                 "get_workspace")["current_page"]["revision"];

  std::vector<double> get_samples;
  size_t view_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    HttpReply reply = timed_command(bridge, "get_workspace", page_body.dump(), get_samples);
    ok_json(reply, "get_workspace");
    view_bytes = reply.body.size();
  }

  const std::string base_text = "Some words in block 25 of page " + std::to_string(pages / 2);
  int edits = 0;
  // One character typed, then removed again: the text alternates between two values. With
  // `samples`, the command is timed.
  auto edit_one_char = [&](std::vector<double>* samples) {
    const std::string text = edits++ % 2 == 0 ? base_text + "x" : base_text;
    json body = {
        {"pageId", built.middle_page_id},
        {"expectedRevision", revision},
        {"mutations",
         {{{"type", "update_block"},
           {"block", {{"id", built.middle_block_id}, {"kind", "paragraph"}, {"text", text}}}}}}};
    HttpReply reply = samples ? timed_command(bridge, "update_page", body.dump(), *samples)
                              : bridge.command("update_page", body.dump());
    revision = ok_json(reply, "update_page")["current_page"]["revision"];
    drain_events(bridge);
  };
  std::vector<double> update_samples;
  std::vector<double> write_samples;
  for (int i = 0; i < runs; ++i) {
    write_samples.push_back(repeat(1, write_floor)[0]);
    edit_one_char(&update_samples);
  }

  // Searches one after the other, as while a query is typed; then each right after an edit,
  // when what the bridge knows of every page has to be read again.
  const json search_body = {{"query", "number 19"}};
  size_t search_results = 0;
  std::vector<double> search_samples;
  std::vector<double> search_after_edit_samples;
  for (int i = 0; i < runs; ++i) {
    search_results =
        ok_json(timed_command(bridge, "search_pages", search_body.dump(), search_samples),
                "search_pages")
            .size();
  }
  for (int i = 0; i < runs; ++i) {
    edit_one_char(nullptr);
    ok_json(timed_command(bridge, "search_pages", search_body.dump(), search_after_edit_samples),
            "search_pages");
  }

  // Full-text search: the first request reads every page; later ones only what changed.
  std::vector<double> text_first_samples;
  ok_json(timed_command(bridge, "search_text", R"({"query":"kiwi"})", text_first_samples),
          "search_text");
  std::vector<double> text_some_samples;
  std::vector<double> text_none_samples;
  std::vector<double> text_after_edit_samples;
  std::vector<double> backlink_samples;
  size_t text_results = 0;
  size_t backlinks = 0;
  for (int i = 0; i < runs; ++i) {
    text_results = ok_json(timed_command(bridge, "search_text", R"({"query":"kiwi","limit":500})",
                                         text_some_samples),
                           "search_text")
                       .size();
    ok_json(timed_command(bridge, "search_text", R"({"query":"nowhere"})", text_none_samples),
            "search_text");
    backlinks = ok_json(timed_command(bridge, "get_backlinks", page_body.dump(), backlink_samples),
                        "get_backlinks")
                    .size();
  }
  for (int i = 0; i < runs; ++i) {
    edit_one_char(nullptr);
    ok_json(timed_command(bridge, "search_text", R"({"query":"kiwi"})", text_after_edit_samples),
            "search_text");
  }

  out["peak_rss_kib"] = peak_rss_kib(bridge.pid());
  out["workspace_bytes_after_updates"] = std::filesystem::file_size(file);
  bridge.close_stdin();
  bridge.wait_exit(std::chrono::seconds(60));

  out["startup_to_ready"] = summary(startup_samples);
  out["get_workspace"] = summary(get_samples);
  out["get_workspace"]["reply_bytes"] = view_bytes;
  out["update_page_one_char"] = summary(update_samples);
  out["search_pages"] = summary(search_samples);
  out["search_pages"]["results"] = search_results;
  out["search_pages_after_edit"] = summary(search_after_edit_samples);
  out["search_text_first"] = summary(text_first_samples);
  out["search_text_word_in_1pct_of_blocks"] = summary(text_some_samples);
  out["search_text_word_in_1pct_of_blocks"]["results"] = text_results;
  out["search_text_word_in_none"] = summary(text_none_samples);
  out["search_text_after_edit"] = summary(text_after_edit_samples);
  out["get_backlinks"] = summary(backlink_samples);
  out["get_backlinks"]["results"] = backlinks;
  out["floor_atomic_write"] = summary(write_samples);
  out["floor_read_and_sha256"] = summary(hash_samples);

  auto median = [&](const char* key) { return out[key]["median_ms"].get<double>(); };
  const double update_ratio = median("update_page_one_char") / median("floor_atomic_write");
  const double startup_ratio = median("startup_to_ready") / median("floor_read_and_sha256");
  out["goals"] = {
      {"update_page_over_atomic_write", update_ratio},
      {"update_page_met", update_ratio <= 1.5},
      {"startup_over_read_and_sha256", startup_ratio},
      {"startup_met", startup_ratio <= 3.0},
      {"get_workspace_met", median("get_workspace") < 20.0},
      {"search_pages_met",
       median("search_pages") < 30.0 && median("search_pages_after_edit") < 30.0},
      {"search_text_met",
       out["search_text_word_in_1pct_of_blocks"]["p99_ms"].get<double>() < 15.0 &&
           out["search_text_word_in_none"]["p99_ms"].get<double>() < 15.0},
      {"get_backlinks_met", out["get_backlinks"]["p99_ms"].get<double>() < 5.0},
  };
  std::printf("%s\n", out.dump(2).c_str());
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(floor_dir);
  return 0;
}
