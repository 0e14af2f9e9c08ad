// SIGKILL of the server in the middle of a stream of pushes: every push that was answered is
// there after a restart, on both backends.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "postgres_cluster.h"
#include "server_process.h"
#include "temp_dir.h"

namespace kelmo::sync_server::testing {
namespace {

using test_support::SyncClient;
using test_support::TempDir;
using test_support::TestPostgresCluster;
using namespace std::chrono_literals;

// Runs the server as a process of its own, lets eight threads push edits to it, kills it once at
// least 200 pushes have been answered, and starts it again with the same settings. The writers
// note the version vector of each answer under one mutex. After they are joined, the main thread
// pulls every workspace from the restarted server and compares its version with those notes.
constexpr const char* kPassword = "durable-pw";

class KilledServer : public ::testing::TestWithParam<std::string> {};

TEST_P(KilledServer, LosesNoAnsweredPush) {
  TempDir data("kelmo-e2e-kill");
  std::map<std::string, std::string> env = {{"KELMO_SYNC_BIND", "127.0.0.1:0"},
                                            {"KELMO_SYNC_DATA_DIR", (data / "data").string()},
                                            {"KELMO_SYNC_PASSWORD", kPassword}};
  std::optional<TestPostgresCluster::Started> cluster;
  if (GetParam() == "postgres") {
    cluster.emplace(TestPostgresCluster::start());
    ASSERT_TRUE(*cluster) << cluster->error();
    env["KELMO_SYNC_DATABASE_URL"] = (*cluster)->conninfo();
  }

  auto server = std::make_unique<ServerProcess>(env);
  ASSERT_TRUE(server->wait_ready()) << server->stderr_text();
  const int port = server->port();

  // Writers push one edit at a time, to one shared workspace and to one of their own.
  constexpr int kWriters = 8;
  std::mutex mu;
  std::map<std::string, std::vector<zuvo::VersionVector>> acked;
  // Atomic because the main thread polls it without taking the mutex.
  std::atomic<int> answered{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Even writers share one workspace and odd ones get their own, so w = 0, 2, 4, 6 meet in
      // "shared" while w = 3 writes to "own-3".
      const std::string workspace = w % 2 == 0 ? "shared" : "own-" + std::to_string(w);
      SyncClient client;
      for (int i = 0;; ++i) {
        client.type("w" + std::to_string(w) + "e" + std::to_string(i) + " ");
        auto exchanged = sync_exchange(port, workspace, kPassword, client);
        // The loop has no other exit: the kill makes an exchange fail, which ends the thread. That
        // push goes unrecorded even if it was stored, so the check below asks for inclusion, not
        // equality.
        if (exchanged.reply.status != 200 || !exchanged.answer) return;
        std::lock_guard lock(mu);
        acked[workspace].push_back(exchanged.answer->version_vector);
        ++answered;
      }
    });
  }
  while (answered < 200) std::this_thread::sleep_for(1ms);
  server->send_signal(SIGKILL);
  for (auto& t : writers) t.join();
  server.reset();

  // The first run let the system pick a port; the second asks for that same one.
  env["KELMO_SYNC_BIND"] = "127.0.0.1:" + std::to_string(port);
  ServerProcess restarted(env);
  ASSERT_TRUE(restarted.wait_ready()) << restarted.stderr_text();
  for (const auto& [workspace, versions] : acked) {
    SyncClient reader;
    auto pulled = sync_exchange(restarted.port(), workspace, kPassword, reader, false);
    ASSERT_EQ(pulled.reply.status, 200) << pulled.reply.body;
    for (const auto& version : versions)
      EXPECT_TRUE(pulled.answer->version_vector.includes_vv(version)) << workspace;
    EXPECT_EQ(reader.version(), pulled.answer->version_vector) << workspace;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, KilledServer, ::testing::Values("files", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelmo::sync_server::testing
