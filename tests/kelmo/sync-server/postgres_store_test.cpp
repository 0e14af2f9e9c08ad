// Several sync server processes on one PostgreSQL database: each sees what the others stored
// before it answers, hears of their pushes, and catches up past their compactions.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "backends.h"
#include "sync_client.h"

namespace kelmo::sync_server::testing {
namespace {

using namespace std::chrono_literals;
using test_support::SyncClient;

// Workspace ids the remote-change handler was called with.
class Heard {
 public:
  void operator()(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
    cv_.notify_all();
  }
  // The ids already gathered are checked before sleeping, so a call that came earlier counts. For
  // the same reason a second wait for an id returns at once.
  bool wait_for(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); });
  }
  // Counts calls, not distinct ids: two notices for one workspace give 2.
  std::size_t count() {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

// Stands in for one server process: it has its own store and service, and shares only the
// backend's database with the others.
struct Server {
  explicit Server(PostgresBackend& backend) : store(backend.open_store()) {
    service = std::make_unique<SyncService>(store);
    service->on_remote_change([this](const std::string& id) { heard(id); });
  }
  // One round trip of a client: sends its version and pending changes, and applies the answer only
  // if the exchange went well.
  ExchangeResult sync(SyncClient& c, const std::string& ws) {
    ExchangeResult r = service->exchange(ws, c.version(), c.push_payload());
    if (r.status == ExchangeStatus::ok) c.apply(r.server_version, r.updates);
    return r;
  }
  std::shared_ptr<WorkspaceStore> store;
  std::unique_ptr<SyncService> service;
  Heard heard;
};

// Results come in binary format, so a text column gives its exact bytes, while an integer column
// gives raw big-endian bytes and is useful here only for its row count. A failed query has no rows
// and also gives an empty vector.
std::vector<std::string> query_column(const std::string& conninfo, const char* sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  PGresult* r = PQexecParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 1);
  std::vector<std::string> out;
  // The length is passed along so that a zero byte in a value does not cut it short.
  for (int i = 0; i < PQntuples(r); ++i)
    out.emplace_back(PQgetvalue(r, i, 0), PQgetlength(r, i, 0));
  PQclear(r);
  PQfinish(conn);
  return out;
}

TEST(PostgresStore, TwoServersServeOneWorkspace) {
  PostgresBackend backend;
  Server one(backend), two(backend);
  // Quotes, a semicolon and a comment marker would alter any SQL statement the id was pasted into.
  const std::string ws = "team's \"notes\"; --";
  SyncClient a(1), b(2);
  a.type("from one;");
  ASSERT_EQ(one.sync(a, ws).status, ExchangeStatus::ok);
  // Two has not served this workspace yet, so a notice must not depend on having it loaded.
  EXPECT_TRUE(two.heard.wait_for(ws));

  // Two loads the workspace, then one pushes again: two's next exchange catches up.
  ASSERT_EQ(two.sync(b, ws).status, ExchangeStatus::ok);
  EXPECT_EQ(b.text(), "from one;");
  a.type(" more;");
  ASSERT_EQ(one.sync(a, ws).status, ExchangeStatus::ok);
  ASSERT_EQ(two.sync(b, ws).status, ExchangeStatus::ok);
  EXPECT_EQ(b.text(), "from one; more;");

  b.type(" from two;");
  ExchangeResult pushed = two.sync(b, ws);
  ASSERT_EQ(pushed.status, ExchangeStatus::ok);
  EXPECT_TRUE(pushed.stored_new);
  EXPECT_TRUE(one.heard.wait_for(ws));
  ASSERT_EQ(one.sync(a, ws).status, ExchangeStatus::ok);
  EXPECT_EQ(a.text(), "from one; more; from two;");
  EXPECT_EQ(a.version(), b.version());

  // Nobody hears of their own pushes; the id is stored exactly as given.
  std::this_thread::sleep_for(200ms);
  // One pushed twice and two pushed once, so one call is right; hearing its own pushes would make
  // it three.
  EXPECT_EQ(one.heard.count(), 1u);
  EXPECT_EQ(query_column(backend.conninfo(), "SELECT id FROM kelmo_sync_workspaces"),
            std::vector<std::string>{ws});
}

TEST(PostgresStore, ConcurrentPushesThroughTwoServersConverge) {
  PostgresBackend backend;
  Server one(backend), two(backend);
  // Clients of three workspaces, each workspace pushed to through both servers.
  constexpr int kClients = 9, kRounds = 20, kWorkspaces = 3;
  std::vector<std::unique_ptr<SyncClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<SyncClient>(10 + i));
  auto ws_of = [](int i) { return "w" + std::to_string(i % kWorkspaces); };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      // Dividing picks the server and the remainder picks the workspace, so the two are
      // independent. Clients 0, 3 and 6 share w0: 0 and 6 push through two, 3 through one.
      Server& server = (i / kWorkspaces) % 2 ? one : two;
      for (int n = 0; n < kRounds; ++n) {
        clients[i]->type("x");
        if (server.sync(*clients[i], ws_of(i)).status != ExchangeStatus::ok) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    // The choice is the reverse of the one in the threads, so each client now reads through the
    // server it did not push to and must find what came in by the other.
    ASSERT_EQ(((i / kWorkspaces) % 2 ? two : one).sync(*clients[i], ws_of(i)).status,
              ExchangeStatus::ok);
    // Three clients per workspace typing 20 characters each make 60, so a lost or doubled push
    // shows in the size.
    EXPECT_EQ(clients[i]->text().size(), std::size_t{kClients / kWorkspaces * kRounds});
    // The client compared with has an index no higher than i, so it has already had its final sync
    // in this loop.
    EXPECT_EQ(clients[i]->version(), clients[i % kWorkspaces]->version());
  }
}

TEST(PostgresStore, CompactionByOneServerIsCaughtUpByTheOther) {
  PostgresBackend backend;
  // Set before either server opens its store; the eight pushes below go well past this limit.
  backend.options().compact_after_records = 3;
  Server one(backend), two(backend);
  SyncClient a(1), b(2);
  a.type("0");
  ASSERT_EQ(one.sync(a, "w").status, ExchangeStatus::ok);
  ASSERT_EQ(two.sync(b, "w").status, ExchangeStatus::ok);  // two holds the document from here
  std::string expected = "0";
  for (int i = 1; i < 8; ++i) {
    a.type(std::to_string(i));
    expected += std::to_string(i);
    ASSERT_EQ(one.sync(a, "w").status, ExchangeStatus::ok);
  }
  EXPECT_FALSE(
      query_column(backend.conninfo(), "SELECT covers_seq FROM kelmo_sync_snapshots").empty());
  // Eight pushes would leave eight rows if none were removed, so fewer means compaction deleted
  // rows as well as writing a snapshot.
  EXPECT_LT(query_column(backend.conninfo(), "SELECT seq FROM kelmo_sync_updates").size(), 8u);
  // Two last read at "0", and some of what it lacks may now exist only in the snapshot.
  ASSERT_EQ(two.sync(b, "w").status, ExchangeStatus::ok);
  EXPECT_EQ(b.text(), expected);

  // And a server started afterwards loads the snapshot and the rows after it.
  Server three(backend);
  SyncClient c(3);
  ASSERT_EQ(three.sync(c, "w").status, ExchangeStatus::ok);
  EXPECT_EQ(c.text(), expected);
}

TEST(PostgresStore, ServesAgainAfterItsConnectionsWereCut) {
  PostgresBackend backend;
  Server one(backend), two(backend);
  SyncClient a(1), b(2);
  a.type("before");
  ASSERT_EQ(one.sync(a, "w").status, ExchangeStatus::ok);
  // Shows that two's listener is connected, so the cut below hits a working one.
  ASSERT_TRUE(two.heard.wait_for("w"));
  // Every connection of both servers goes, the listeners' included.
  query_column(backend.conninfo(),
               "SELECT pg_terminate_backend(pid)::text FROM pg_stat_activity "
               "WHERE pid <> pg_backend_pid() AND datname = current_database()");
  std::this_thread::sleep_for(300ms);
  a.type(" after");
  // The first exchange after the cut must succeed by itself, with no failed attempt passed on to
  // the client.
  ExchangeResult r = one.sync(a, "w");
  ASSERT_EQ(r.status, ExchangeStatus::ok) << r.message;
  ASSERT_EQ(two.sync(b, "w").status, ExchangeStatus::ok);
  EXPECT_EQ(b.text(), "before after");
  // The listener connected again and hears later pushes.
  std::this_thread::sleep_for(500ms);
  b.type("!");
  ASSERT_EQ(two.sync(b, "w").status, ExchangeStatus::ok);
  // Until b's push only one had pushed, so it had no notice to expect before this. The loop waits
  // up to 100 times 50 ms, or 5 s, for the first.
  for (int i = 0; i < 100 && one.heard.count() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(one.heard.count(), 1u);
}

}  // namespace
}  // namespace kelmo::sync_server::testing
