// Durable pushes per second through the sync service, below HTTP: client threads each push one
// small edit at a time (a one-character insert, its update stream from the client's checkpoint)
// and apply the answer, as the bridge does. By default each client types into a text of its own
// (people editing different blocks of a workspace); --edit shared has them all type at the end
// of one text, which makes every import on the server a merge of concurrent inserts. Every push is
// acknowledged only once stored durably, so the figures show how well pushes arriving together
// share their flushes.
//
// Cases: each backend (files in a fresh folder, PostgreSQL in a throw-away cluster with fsync and
// synchronous commit on) x 1 or 50 client threads x 1 or 50 workspaces. A thread syncs its own
// client document per workspace it uses, cycling through them. Prints one JSON object.
//
//   kelmo-sync-store-bench [--seconds N] [--backend files|postgres|all] [--threads 1,50]
//                          [--workspaces 1,50] [--edit own|shared] [--pool connections]

#include <libpq-fe.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelmo/sync_server/file_store.h"
#include "kelmo/sync_server/postgres_store.h"
#include "kelmo/sync_server/sync_service.h"
#include "postgres_cluster.h"
#include "sync_client.h"
#include "temp_dir.h"
#include "zuvo/encoding.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
using namespace kelmo::sync_server;
using kelmo::test_support::SyncClient;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kelmo-sync-store-bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<int> int_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::max(1, std::atoi(item.c_str())));
  return out;
}

struct Case {
  std::string backend;
  int threads;
  int workspaces;
  bool shared_text;
};

ordered_json run_case(const Case& c, std::shared_ptr<WorkspaceStore> store, double seconds) {
  SyncService service(store);
  std::vector<std::string> ids;
  for (int w = 0; w < c.workspaces; ++w) ids.push_back("bench-" + std::to_string(w));
  // Each workspace starts with some text, as a real one would.
  for (const std::string& id : ids) {
    SyncClient seed;
    seed.type("a workspace that has been edited before");
    if (service.exchange(id, seed.version(), seed.push_payload()).status != ExchangeStatus::ok)
      fail("seeding " + id + " failed");
  }
  struct Client {
    std::string ws;
    std::unique_ptr<SyncClient> doc;
  };
  std::vector<std::vector<Client>> per_thread(c.threads);
  for (int t = 0; t < c.threads; ++t) {
    for (int w = 0; w < c.workspaces; ++w)
      if (c.workspaces >= c.threads ? w % c.threads == t : w == t % c.workspaces)
        per_thread[t].push_back({ids[w], std::make_unique<SyncClient>()});
    for (Client& client : per_thread[t]) {
      ExchangeResult r = service.exchange(client.ws, client.doc->version(), {});
      if (r.status != ExchangeStatus::ok) fail("first pull failed: " + r.message);
      client.doc->apply(r.server_version, r.updates);
    }
  }

  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(c.threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      std::size_t next = 0;
      const std::string text = c.shared_text ? "text" : "block-" + std::to_string(t);
      std::vector<double>& lat = latencies[t];
      lat.reserve(1 << 16);
      while (!stop) {
        Client& client = per_thread[t][next++ % per_thread[t].size()];
        client.doc->type_into(text, "x");
        const std::vector<std::uint8_t> payload = client.doc->push_payload();
        const Clock::time_point start = Clock::now();
        ExchangeResult r = service.exchange(client.ws, client.doc->version(), payload);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (r.status != ExchangeStatus::ok || !r.stored_new) {
          ++failures;
          return;
        }
        client.doc->apply(r.server_version, r.updates);
      }
    });
  }
  const Clock::time_point start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) fail("a push failed in case " + c.backend);

  std::vector<double> all;
  for (const auto& lat : latencies) all.insert(all.end(), lat.begin(), lat.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[std::min(all.size() - 1, std::size_t(q * all.size()))]; };
  return {{"backend", c.backend},
          {"client_threads", c.threads},
          {"workspaces", c.workspaces},
          {"edit", c.shared_text ? "shared" : "own"},
          {"pushes", all.size()},
          {"seconds", elapsed},
          {"pushes_per_second", all.size() / elapsed},
          {"p50_us", at(0.50)},
          {"p99_us", at(0.99)},
          {"max_us", all.back()}};
}

void exec_or_fail(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) fail(PQerrorMessage(conn));
  PGresult* r = PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) fail(PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(conn);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::string backend = "all";
  std::vector<int> thread_counts = {1, 50}, workspace_counts = {1, 50};
  bool shared_text = false;
  std::size_t pool_size = PostgresStoreOptions{}.pool_size;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--seconds")
      seconds = std::max(0.1, std::atof(value.c_str()));
    else if (flag == "--backend")
      backend = value;
    else if (flag == "--threads")
      thread_counts = int_list(value);
    else if (flag == "--workspaces")
      workspace_counts = int_list(value);
    else if (flag == "--edit")
      shared_text = value == "shared";
    else if (flag == "--pool")
      pool_size = std::max(1, std::atoi(value.c_str()));
    else
      fail("unknown flag " + flag);
  }

  ordered_json cases = ordered_json::array();
  int case_number = 0;
  if (backend == "all" || backend == "files") {
    for (int threads : thread_counts)
      for (int workspaces : workspace_counts) {
        kelmo::test_support::TempDir dir("kelmo-sync-store-bench");
        auto store = open_file_store(dir.path());
        if (!store) fail(store.error().message);
        cases.push_back(run_case({"files", threads, workspaces, shared_text}, *store, seconds));
      }
  }
  if (backend == "all" || backend == "postgres") {
    auto cluster =
        kelmo::test_support::TestPostgresCluster::start({.fsync = true, .max_connections = 200});
    if (!cluster) fail(cluster.error());
    for (int threads : thread_counts)
      for (int workspaces : workspace_counts) {
        const std::string db = "bench" + std::to_string(case_number++);
        exec_or_fail(cluster->conninfo(), "CREATE DATABASE " + db);
        PostgresStoreOptions options;
        options.conninfo = cluster->conninfo(db);
        options.pool_size = pool_size;
        auto store = open_postgres_store(options);
        if (!store) fail(store.error().message);
        cases.push_back(run_case({"postgres", threads, workspaces, shared_text}, *store, seconds));
      }
  }
  ordered_json out = {{"bench", "kelmo-sync-store-bench"},
                      {"hardware_threads", std::thread::hardware_concurrency()},
                      {"seconds_per_case", seconds},
                      {"cases", cases}};
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
