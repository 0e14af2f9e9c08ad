// Several bridge processes on one workspace file: concurrent edits, the watcher's quiet period,
// and the duplicate-block lines a merge of concurrent inserts writes.

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bridge_process.h"
#include "kelmo/core/doc_schema.h"
#include "kelmo/core/persistence.h"
#include "kelmo/core/workspace.h"

namespace kelmo::bridge::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::map<std::string, std::string> bridge_env(const TempDir& home) {
  return {{"KELMO_HOME", home.path()},
          {"KELMO_DEV_BRIDGE_BIND", "127.0.0.1:0"},
          {"KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE", "1"},
          {"NO_COLOR", "1"}};
}

std::filesystem::path workspace_file(const TempDir& home) { return home.path() / "workspace.zuvo"; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

json parse_ok(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json::parse(reply.body, nullptr, false);
}

// The payloads of the workspace events written until the bridge stays quiet for `quiet`.
std::vector<json> events_until_quiet(BridgeProcess& bridge, milliseconds quiet) {
  std::vector<json> out;
  while (auto line = bridge.read_line(quiet)) {
    json message = json::parse(*line, nullptr, false);
    EXPECT_EQ(message["name"], "kelmo-workspace-changed") << *line;
    out.push_back(message["payload"]);
  }
  return out;
}

size_t count_kind(const std::vector<json>& events, const std::string& kind) {
  return static_cast<size_t>(std::count_if(
      events.begin(), events.end(), [&](const json& event) { return event["kind"] == kind; }));
}

bool is_foreign_change(const std::optional<std::string>& line) {
  if (!line) return false;
  json message = json::parse(*line, nullptr, false);
  return message.is_object() && message["payload"]["kind"] == "local_snapshot_changed" &&
         message["payload"]["sourceWindowLabel"] == "__kelmo_local_cache__";
}

// Another process's save, as cheap and as precisely timed as it gets: the bytes are written and
// synced beforehand, `land()` is the rename alone.
class PreparedSave {
 public:
  PreparedSave(const std::filesystem::path& target, const std::string& bytes)
      : target_(target), temp_(target.parent_path() / ".workspace.zuvo.test.tmp") {
    std::ofstream out(temp_, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    FILE* file = ::fopen(temp_.c_str(), "rb");
    if (file) {
      ::fsync(::fileno(file));
      ::fclose(file);
    }
  }
  void land() { ASSERT_EQ(::rename(temp_.c_str(), target_.c_str()), 0); }

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
};

void save_same_bytes(const std::filesystem::path& file) {
  PreparedSave(file, read_file(file)).land();
}

// The watcher thread starts after the ready line. Save the file (unchanged bytes) until every
// bridge has reported it, then let the quiet period and stray events pass.
void wait_until_watching(std::vector<BridgeProcess*> bridges, const std::filesystem::path& file) {
  std::vector<bool> seen(bridges.size(), false);
  for (int attempt = 0; attempt < 20; ++attempt) {
    save_same_bytes(file);
    for (size_t i = 0; i < bridges.size(); ++i) {
      if (!seen[i]) seen[i] = is_foreign_change(bridges[i]->read_line(milliseconds(1000)));
    }
    if (std::all_of(seen.begin(), seen.end(), [](bool s) { return s; })) break;
  }
  for (size_t i = 0; i < bridges.size(); ++i) {
    ASSERT_TRUE(seen[i]) << "watcher of bridge " << i << " never reported a save";
    events_until_quiet(*bridges[i], milliseconds(300));
  }
}

json paragraph(const std::string& id, const std::string& text) {
  return {{"id", id}, {"kind", "paragraph"}, {"text", text}};
}

HttpReply update_page(BridgeProcess& bridge, const std::string& page_id, const json& mutations) {
  return bridge.command("update_page", json{{"pageId", page_id}, {"mutations", mutations}}.dump());
}

std::vector<std::string> block_texts(const json& page) {
  std::vector<std::string> out;
  for (const auto& block : page["blocks"]) out.push_back(block["text"]);
  return out;
}

std::string block_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

json page_of(BridgeProcess& bridge, const std::string& page_id) {
  return parse_ok(
      bridge.command("get_workspace", json{{"pageId", page_id}}.dump()))["current_page"];
}

TEST(SharedWorkspace, TwoBridgesEditingAtOnceBothEndWithEveryEdit) {
  TempDir home;
  BridgeProcess a(bridge_env(home));
  ASSERT_TRUE(a.wait_ready()) << a.stderr_text();
  BridgeProcess b(bridge_env(home));
  ASSERT_TRUE(b.wait_ready()) << b.stderr_text();

  // One page each, and one shared page of six paragraphs: A edits the even ones, B the odd ones.
  std::string alpha =
      parse_ok(a.command("create_page", R"({"title":"Alpha"})"))["current_page"]["id"];
  std::string beta =
      parse_ok(b.command("create_page", R"({"title":"Beta"})"))["current_page"]["id"];
  std::string shared =
      parse_ok(a.command("create_page", R"({"title":"Shared"})"))["current_page"]["id"];
  constexpr int kShared = 6;
  json inserts = json::array();
  for (int i = 0; i < kShared; ++i) {
    inserts.push_back({{"type", "insert_block"},
                       {"index", i + 1},
                       {"block", paragraph(block_id(i), "start " + std::to_string(i))}});
  }
  ASSERT_EQ(update_page(a, shared, inserts).status, 200);
  ASSERT_NO_FATAL_FAILURE(wait_until_watching({&a, &b}, workspace_file(home)));

  constexpr int kRounds = 3;
  auto edit = [&](BridgeProcess& bridge, const std::string& own_page, const std::string& who,
                  int parity) {
    for (int round = 0; round < kRounds; ++round) {
      json insert = {{"type", "insert_block"},
                     {"index", round + 1},
                     {"block", paragraph(block_id(100 * (parity + 1) + round),
                                         who + " line " + std::to_string(round))}};
      EXPECT_EQ(update_page(bridge, own_page, json::array({insert})).status, 200);
      json updates = json::array();
      for (int i = parity; i < kShared; i += 2) {
        updates.push_back(
            {{"type", "update_block"},
             {"block", paragraph(block_id(i), who + " round " + std::to_string(round))}});
      }
      EXPECT_EQ(update_page(bridge, shared, updates).status, 200);
    }
  };
  std::thread a_edits([&] { edit(a, alpha, "alpha", 0); });
  std::thread b_edits([&] { edit(b, beta, "beta", 1); });
  a_edits.join();
  b_edits.join();

  // Each host hears its own edits, and the watcher tells it about the other's saves.
  for (BridgeProcess* bridge : {&a, &b}) {
    auto events = events_until_quiet(*bridge, milliseconds(1000));
    EXPECT_EQ(count_kind(events, "page_updated"), 2u * kRounds);
    EXPECT_GE(count_kind(events, "local_snapshot_changed"), 1u);
  }

  std::vector<std::string> expected_shared{"Shared"};
  for (int i = 0; i < kShared; ++i) {
    expected_shared.push_back((i % 2 == 0 ? "alpha" : "beta") + std::string(" round ") +
                              std::to_string(kRounds - 1));
  }
  expected_shared.push_back("");  // the new page's empty paragraph, pushed to the end
  auto lines = [&](const std::string& who) {
    std::vector<std::string> out{who == "alpha" ? "Alpha" : "Beta"};
    for (int round = 0; round < kRounds; ++round)
      out.push_back(who + " line " + std::to_string(round));
    out.push_back("");
    return out;
  };
  // The reads the host makes on that event refresh from disk.
  json seen_shared[2];
  int i = 0;
  for (BridgeProcess* bridge : {&a, &b}) {
    EXPECT_EQ(block_texts(page_of(*bridge, alpha)), lines("alpha"));
    EXPECT_EQ(block_texts(page_of(*bridge, beta)), lines("beta"));
    seen_shared[i] = page_of(*bridge, shared);
    EXPECT_EQ(block_texts(seen_shared[i]), expected_shared);
    ++i;
  }
  EXPECT_EQ(seen_shared[0]["revision"], seen_shared[1]["revision"]);

  a.close_stdin();
  b.close_stdin();
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_EQ(b.wait_exit(), 0);

  // And the file holds all of it.
  BridgeProcess c(bridge_env(home));
  ASSERT_TRUE(c.wait_ready()) << c.stderr_text();
  EXPECT_EQ(page_of(c, shared)["revision"], seen_shared[0]["revision"]);
  EXPECT_EQ(block_texts(page_of(c, alpha)), lines("alpha"));
  EXPECT_EQ(block_texts(page_of(c, beta)), lines("beta"));
}

// Two saves by another process, `gap` apart, and the events the host then gets.
struct SavePair {
  milliseconds measured_gap{0};  // between the two renames as they really happened
  size_t events = 0;
};

SavePair save_twice(BridgeProcess& bridge, const std::filesystem::path& file, milliseconds gap) {
  std::string bytes = read_file(file);
  PreparedSave first(file, bytes);
  first.land();
  const auto first_at = Clock::now();
  PreparedSave second(file, bytes);
  std::this_thread::sleep_until(first_at + gap);
  second.land();
  SavePair out;
  out.measured_gap = std::chrono::duration_cast<milliseconds>(Clock::now() - first_at);
  // Well past the settle delay and the quiet period, so that a late second event is counted.
  out.events = count_kind(events_until_quiet(bridge, milliseconds(700)), "local_snapshot_changed");
  return out;
}

// Saves closer than the quiet period after the reported one are folded into it; later ones are
// reported again. The rule is judged on the saves' timing, not on how soon the watcher got to
// them. Timing margins: a loaded machine may stretch the 50 ms gap (measured; an attempt whose
// gap exceeded 80 ms is not judged) or delay the watcher's reading of one save but not the
// other, so each case gets a few attempts and passes on its first clean result. A watcher that
// gets the rule wrong fails every attempt.
TEST(SharedWorkspace, WatcherFoldsSavesWithinTheQuietPeriod) {
  TempDir home;
  BridgeProcess bridge(bridge_env(home));
  ASSERT_TRUE(bridge.wait_ready()) << bridge.stderr_text();
  const auto file = workspace_file(home);
  ASSERT_NO_FATAL_FAILURE(wait_until_watching({&bridge}, file));

  std::vector<std::string> close_results;
  bool folded = false;
  for (int attempt = 0; attempt < 5 && !folded; ++attempt) {
    SavePair pair = save_twice(bridge, file, milliseconds(50));
    close_results.push_back(std::to_string(pair.measured_gap.count()) +
                            " ms: " + std::to_string(pair.events) + " events");
    folded = pair.measured_gap <= milliseconds(80) && pair.events == 1;
  }
  EXPECT_TRUE(folded) << "saves 50 ms apart: " << ::testing::PrintToString(close_results);

  std::vector<std::string> apart_results;
  bool both = false;
  for (int attempt = 0; attempt < 5 && !both; ++attempt) {
    SavePair pair = save_twice(bridge, file, milliseconds(150));
    apart_results.push_back(std::to_string(pair.measured_gap.count()) +
                            " ms: " + std::to_string(pair.events) + " events");
    both = pair.events == 2;
  }
  EXPECT_TRUE(both) << "saves 150 ms apart: " << ::testing::PrintToString(apart_results);

  bridge.close_stdin();
  EXPECT_EQ(bridge.wait_exit(), 0);
}

// The expected "[kelmo] duplicate block diagnostic" lines, read off the merged document: the two
// blocks of each pair are told apart by their list index (both share one position).
std::vector<std::string> expected_duplicate_lines(const std::filesystem::path& merged_file,
                                                  const std::string& page_id,
                                                  const std::string& reason) {
  TempDir scratch;
  std::filesystem::copy_file(merged_file, scratch.path() / "workspace.zuvo");
  auto config = KelmoConfig::for_data_dir(scratch.path(), "default");
  EXPECT_TRUE(config.has_value());
  auto ws = KelmoWorkspace::open(std::move(*config));
  EXPECT_TRUE(ws.has_value());
  auto page = ws->page_map(page_id);
  EXPECT_TRUE(page.has_value());
  auto list = blocks(*page);
  auto existing = collect_existing_blocks(*list);
  EXPECT_TRUE(existing.has_value());
  // The two inserted blocks are the ones sharing position 1 (Calls) or 2 (Shopping).
  std::map<int64_t, std::vector<const ExistingBlock*>> by_position;
  for (const auto& block : *existing) {
    by_position[i64_field(block.block, "position").value_or(-1)].push_back(&block);
  }
  std::vector<std::string> out;
  for (const auto& [position, group] : by_position) {
    if (group.size() != 2) continue;
    const ExistingBlock* first = group[0];
    const ExistingBlock* later = group[1];
    if (first->list_index > later->list_index) std::swap(first, later);
    out.push_back("[kelmo] duplicate block diagnostic page_id=" + page_id + " reason=" + reason +
                  " first_block_id=" + first->id + " first_container_id=" +
                  encoded_container_id(first->block) + " duplicate_block_id=" + later->id +
                  " duplicate_container_id=" + encoded_container_id(later->block));
  }
  return out;
}

size_t count_lines(const std::string& text, const std::string& line) {
  size_t count = 0;
  std::istringstream in(text);
  for (std::string got; std::getline(in, got);) count += got == line ? 1 : 0;
  return count;
}

// Two devices start from the same file and insert the same edit at once: one the same block id,
// the other the same text at the same place under new ids. Bringing one device's file to the
// other (as a folder sync would) merges both inserts, and the merge reports each pair once.
TEST(SharedWorkspace, ConcurrentInsertsReportDuplicateBlocksOnMerge) {
  TempDir home_a;
  TempDir home_b;
  BridgeProcess a(bridge_env(home_a));
  ASSERT_TRUE(a.wait_ready()) << a.stderr_text();
  std::string shopping =
      parse_ok(a.command("create_page", R"({"title":"Shopping"})"))["current_page"]["id"];
  std::string calls =
      parse_ok(a.command("create_page", R"({"title":"Calls"})"))["current_page"]["id"];
  std::filesystem::copy_file(workspace_file(home_a), workspace_file(home_b));
  BridgeProcess b(bridge_env(home_b));
  ASSERT_TRUE(b.wait_ready()) << b.stderr_text();

  const std::string same_id = block_id(7);
  auto insert_both = [&](BridgeProcess& bridge, const std::string& call_id) {
    json milk = {{"type", "insert_block"},
                 {"index", 2},
                 {"block", {{"id", same_id}, {"kind", "todo"}, {"text", "milk"}}}};
    EXPECT_EQ(update_page(bridge, shopping, json::array({milk})).status, 200);
    json call = {{"type", "insert_block"}, {"index", 1}, {"block", paragraph(call_id, "call mum")}};
    EXPECT_EQ(update_page(bridge, calls, json::array({call})).status, 200);
  };
  std::thread a_inserts([&] { insert_both(a, block_id(8)); });
  std::thread b_inserts([&] { insert_both(b, block_id(9)); });
  a_inserts.join();
  b_inserts.join();
  EXPECT_EQ(a.stderr_text().find("duplicate block diagnostic"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(wait_until_watching({&a}, workspace_file(home_a)));

  // B's file lands in A's directory; A's host hears of it and reads, which merges.
  PreparedSave(workspace_file(home_a), read_file(workspace_file(home_b))).land();
  EXPECT_TRUE(is_foreign_change(a.read_line(milliseconds(5000))));
  json merged = page_of(a, shopping);
  EXPECT_EQ(block_texts(merged), (std::vector<std::string>{"Shopping", "", "milk", "milk"}));
  EXPECT_EQ(block_texts(page_of(a, calls)),
            (std::vector<std::string>{"Calls", "call mum", "call mum", ""}));
  // An edit elsewhere saves the merged document for the check below.
  ASSERT_EQ(a.command("create_page", R"({"title":"After"})").status, 200);
  a.close_stdin();
  EXPECT_EQ(a.wait_exit(), 0);
  b.close_stdin();
  EXPECT_EQ(b.wait_exit(), 0);

  std::string log = a.stderr_text();
  auto shopping_lines = expected_duplicate_lines(workspace_file(home_a), shopping, "duplicate_id");
  auto calls_lines =
      expected_duplicate_lines(workspace_file(home_a), calls, "same_position_and_content");
  ASSERT_EQ(shopping_lines.size(), 1u);
  ASSERT_EQ(calls_lines.size(), 1u);
  for (const auto& line : {shopping_lines[0], calls_lines[0]}) {
    EXPECT_EQ(count_lines(log, line), 1u) << line << "\n--- log ---\n" << log;
  }
  size_t diagnostics = 0;
  for (size_t at = 0;
       (at = log.find("[kelmo] duplicate block diagnostic", at)) != std::string::npos; ++at) {
    ++diagnostics;
  }
  EXPECT_EQ(diagnostics, 2u) << log;
}

}  // namespace
}  // namespace kelmo::bridge::testing
