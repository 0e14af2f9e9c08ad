// Real bridges, each in its own data directory, syncing through real server processes on
// loopback as desktop hosts drive them: on files and on PostgreSQL (two server processes on one
// database), with concurrent edits of one page and one block's text, the event listener
// delivering remote edits, and a server restart in the middle.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "postgres_cluster.h"
#include "server_process.h"
#include "temp_dir.h"

namespace kelmo::sync_server::testing {
namespace {

using bridge::testing::BridgeProcess;
using nlohmann::json;
using test_support::TempDir;
using test_support::TestPostgresCluster;
using namespace std::chrono_literals;

constexpr const char* kPassword = "bridges-pw";
constexpr const char* kBlock = "00000000-0000-4000-8000-000000000001";

// A bridge as a desktop host runs it, with its own data directory and the server configured.
struct Bridge {
  explicit Bridge(const std::string& server_url)
      : process({{"KELMO_HOME", home.path().string()}, {"KELMO_BRIDGE_BIND", "127.0.0.1:0"}}) {
    ready = process.wait_ready();
    if (!ready) return;
    auto reply = process.command(
        "update_settings",
        json{{"settings", {{"server_url", server_url}, {"sync_token", kPassword}}}}.dump());
    ready = reply.status == 200;
  }

  json command(const std::string& name, const json& body = json::object()) {
    auto reply = process.command(name, body.dump());
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
    return reply.status == 200 ? json::parse(reply.body) : json();
  }
  int status_of(const std::string& name) { return process.command(name, "{}").status; }

  // The workspace as its host sees it, on `page`, without what only this bridge's own use
  // decides.
  json view(const std::string& page) {
    json v = command("get_workspace", {{"pageId", page}});
    v.erase("recent_pages");
    return v;
  }

  // Reads host events until one matches; false when the time is up.
  bool wait_event(const std::string& name, const std::string& key, const std::string& value,
                  std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = process.read_line(left);
      if (!line) return false;
      json event = json::parse(*line, nullptr, false);
      if (event.value("name", "") == name && event["payload"].value(key, "") == value) return true;
    }
  }
  void drain() {
    while (process.read_line(1ms)) {
    }
  }

  void listen() {
    command("start_sync_events_listener");
    EXPECT_TRUE(wait_event("kelmo-sync-connection-changed", "state", "connected"));
  }

  TempDir home{"kelmo-e2e-bridge"};
  BridgeProcess process;
  bool ready = false;
};

// A fresh block id (a version-4 UUID form; unique within the test process).
std::string new_id() {
  static std::atomic<int> next{100};
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", next++);
  return text;
}

json paragraph(const std::string& id, const std::string& text) {
  return {{"id", id}, {"kind", "paragraph"}, {"text", text}};
}

void update(Bridge& bridge, const std::string& page, const json& mutations) {
  bridge.command("update_page", {{"pageId", page}, {"mutations", mutations}});
}

std::vector<std::string> texts(const json& view) {
  std::vector<std::string> out;
  for (const auto& block : view["current_page"]["blocks"]) out.push_back(block.value("text", ""));
  return out;
}

bool shows(const json& view, const std::string& text) {
  auto all = texts(view);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// Waits, without pulling, until the bridge shows `text` on `page`: only its listener can bring it.
bool wait_shows(Bridge& bridge, const std::string& page, const std::string& text,
                std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (shows(bridge.view(page), text)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits until every bridge shows the same workspace (each pulling when `pull`).
bool converge(std::vector<Bridge*> bridges, const std::string& page, bool pull,
              std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pull) {
      for (Bridge* b : bridges) {
        EXPECT_EQ(b->status_of("pull_sync"), 200);
      }
    }
    json first = bridges[0]->view(page);
    bool same = true;
    for (Bridge* b : bridges) same = same && b->view(page) == first;
    if (same) return true;
    std::this_thread::sleep_for(100ms);
  }
  for (Bridge* b : bridges) ADD_FAILURE() << b->view(page).dump();
  return false;
}

std::map<std::string, std::string> server_env(const std::string& data_dir, int port = 0) {
  return {{"KELMO_SYNC_BIND", "127.0.0.1:" + std::to_string(port)},
          {"KELMO_SYNC_DATA_DIR", data_dir},
          {"KELMO_SYNC_PASSWORD", kPassword}};
}

// A has made a page with one paragraph and pushed it; the others have it.
std::string shared_page(Bridge& a) {
  std::string page = a.command("create_page", {{"title", "Shared"}})["current_page"]["id"];
  update(a, page,
         {{{"type", "insert_block"}, {"index", 1}, {"block", paragraph(kBlock, "base text")}}});
  EXPECT_EQ(a.status_of("sync_now"), 200);
  return page;
}

// Everyone edits the page and the same block's text before anyone syncs, then all push at once.
void concurrent_edits(std::vector<Bridge*> bridges, const std::string& page) {
  for (std::size_t i = 0; i < bridges.size(); ++i) {
    const std::string who = "editor " + std::to_string(i);
    update(*bridges[i], page,
           {{{"type", "update_block"}, {"block", paragraph(kBlock, who + " rewrote the base")}},
            {{"type", "insert_block"},
             {"index", 1},
             {"block", {{"id", new_id()}, {"kind", "todo"}, {"text", who + " todo"}}}}});
  }
  std::vector<std::thread> pushes;
  for (Bridge* b : bridges) pushes.emplace_back([b] { EXPECT_EQ(b->status_of("sync_now"), 200); });
  for (auto& t : pushes) t.join();
}

TEST(BridgesThroughServer, ThreeBridgesOnFilesConvergeAndTheListenerDeliversEdits) {
  TempDir data("kelmo-e2e-server");
  ServerProcess server(server_env(data.path().string()));
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  Bridge a(server.url()), b(server.url()), c(server.url());
  ASSERT_TRUE(a.ready && b.ready && c.ready);

  const std::string page = shared_page(a);
  b.listen();
  c.listen();
  EXPECT_TRUE(wait_shows(b, page, "base text"));
  EXPECT_TRUE(wait_shows(c, page, "base text"));

  // A remote edit reaches the listening hosts without them asking.
  b.drain();
  c.drain();
  update(a, page,
         {{{"type", "insert_block"}, {"index", 2}, {"block", paragraph(new_id(), "from A")}}});
  ASSERT_EQ(a.status_of("sync_now"), 200);
  for (Bridge* listener : {&b, &c}) {
    EXPECT_TRUE(listener->wait_event("kelmo-workspace-changed", "kind", "workspace_synced"));
    EXPECT_TRUE(wait_shows(*listener, page, "from A"));
  }

  concurrent_edits({&a, &b, &c}, page);
  ASSERT_TRUE(converge({&a, &b, &c}, page, true));
  const json merged = a.view(page);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(shows(merged, "editor " + std::to_string(i) + " todo")) << merged.dump();
}

TEST(BridgesThroughServer, ARestartInTheMiddle) {
  TempDir data("kelmo-e2e-server");
  auto first = std::make_unique<ServerProcess>(server_env(data.path().string()));
  ASSERT_TRUE(first->wait_ready());
  const int port = first->port();
  Bridge a(first->url()), b(first->url());
  ASSERT_TRUE(a.ready && b.ready);
  const std::string page = shared_page(a);
  b.listen();

  first->send_signal(SIGTERM);
  ASSERT_EQ(first->wait_exit(), 0);
  EXPECT_TRUE(b.wait_event("kelmo-sync-connection-changed", "state", "not_connected"));
  // Edits go on while the server is away; a push fails and loses nothing.
  update(a, page,
         {{{"type", "insert_block"}, {"index", 1}, {"block", paragraph(new_id(), "while away")}}});
  EXPECT_EQ(a.status_of("sync_now"), 400);

  ServerProcess second(server_env(data.path().string(), port));
  ASSERT_TRUE(second.wait_ready()) << second.stderr_text();
  ASSERT_EQ(a.status_of("sync_now"), 200);
  // The listener reconnects by itself and pulls what it missed.
  EXPECT_TRUE(b.wait_event("kelmo-sync-connection-changed", "state", "connected", 40s));
  EXPECT_TRUE(converge({&a, &b}, page, false));
  EXPECT_TRUE(shows(b.view(page), "while away"));

  update(b, page, {{{"type", "update_block"}, {"block", paragraph(kBlock, "b after restart")}}});
  ASSERT_EQ(b.status_of("sync_now"), 200);
  EXPECT_TRUE(converge({&a, &b}, page, true));
  EXPECT_TRUE(shows(a.view(page), "b after restart"));
}

TEST(BridgesThroughServer, TwoServerProcessesOnOnePostgresDatabase) {
  auto cluster = TestPostgresCluster::start();
  ASSERT_TRUE(cluster) << cluster.error();
  TempDir unused("kelmo-e2e-server");
  auto env = server_env((unused / "data").string());
  env["KELMO_SYNC_DATABASE_URL"] = cluster->conninfo();
  ServerProcess one(env), two(env);
  const bool one_ready = one.wait_ready();
  ASSERT_TRUE(one_ready) << one.wait_exit().value_or(-1) << one.stderr_text();
  ASSERT_TRUE(two.wait_ready()) << two.stderr_text();
  Bridge a(one.url()), b(two.url());
  ASSERT_TRUE(a.ready && b.ready);

  const std::string page = shared_page(a);
  a.listen();
  b.listen();
  EXPECT_TRUE(wait_shows(b, page, "base text"));

  // A push to one process reaches the listener on the other.
  b.drain();
  update(a, page,
         {{{"type", "insert_block"}, {"index", 2}, {"block", paragraph(new_id(), "via one")}}});
  ASSERT_EQ(a.status_of("sync_now"), 200);
  EXPECT_TRUE(b.wait_event("kelmo-workspace-changed", "kind", "workspace_synced"));
  EXPECT_TRUE(wait_shows(b, page, "via one"));

  // Concurrent edits on both converge live, through the listeners alone.
  concurrent_edits({&a, &b}, page);
  EXPECT_TRUE(converge({&a, &b}, page, false));
  EXPECT_TRUE(shows(a.view(page), "editor 1 todo"));
  EXPECT_TRUE(shows(b.view(page), "editor 0 todo"));

  // Ids made to break SQL or paths are plain workspaces, the same on both processes.
  for (const std::string id : {"x'%3B%20DROP%20TABLE%20kelmo_sync_updates%3B--", "..%2F..%2Fetc",
                               "%5C%27%22%25_*", "%E2%80%AEtxt"}) {
    test_support::SyncClient writer;
    writer.type("hostile " + id);
    ASSERT_EQ(sync_exchange(one.port(), id, kPassword, writer).reply.status, 200) << id;
    test_support::SyncClient reader;
    ASSERT_EQ(sync_exchange(two.port(), id, kPassword, reader, false).reply.status, 200) << id;
    EXPECT_EQ(reader.text(), "hostile " + id);
  }
  test_support::SyncClient stranger;
  EXPECT_EQ(sync_exchange(two.port(), "x'", kPassword, stranger, false).reply.status, 404);
}

}  // namespace
}  // namespace kelmo::sync_server::testing
