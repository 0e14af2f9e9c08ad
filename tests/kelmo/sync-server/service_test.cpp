// What the service does around its store: answering only what is durable, forgetting what
// failed to be stored, group commit, and unloading idle documents.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commit_queue.h"
#include "kelmo/sync_server/sync_service.h"
#include "memory_store.h"
#include "sync_client.h"

namespace kelmo::sync_server::testing {
namespace {

using namespace std::chrono_literals;
using test_support::SyncClient;

// The answer is applied only on success. After a failure the client has learned nothing from the
// server, so the same call can be repeated to offer the change again.
ExchangeResult push(SyncService& service, SyncClient& c, const std::string& ws = "w") {
  ExchangeResult r = service.exchange(ws, c.version(), c.push_payload());
  if (r.status == ExchangeStatus::ok) c.apply(r.server_version, r.updates);
  return r;
}

// Polls about every millisecond, up to 2000 times, then checks once more. The condition runs many
// times and must do its own locking. A failed ASSERT here leaves only this helper; the calling
// test continues.
void wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(condition());
}

TEST(CommitQueue, OneFlushCoversEverythingQueuedWhileTheLastRan) {
  std::mutex mu;
  std::condition_variable cv;
  bool release_first = false;
  std::vector<std::size_t> batches;
  // The first flush blocks inside the callback until the test releases it, which gives later
  // pushes time to gather. Batch sizes are recorded on entry, so the test can see that a flush has
  // begun.
  CommitQueue queue([&](const CommitQueue::Batch& batch) -> StoreResult<void> {
    std::unique_lock lock(mu);
    batches.push_back(batch.size());
    if (batches.size() == 1) cv.wait(lock, [&] { return release_first; });
    return {};
  });
  const std::uint64_t first = *queue.push({1});
  auto leader = std::async(std::launch::async, [&] { return queue.wait(first).has_value(); });
  // The first flush must already hold its single entry before more are pushed; otherwise they
  // could join it and the sizes would not be 1 and 5.
  wait_for([&] {
    std::lock_guard lock(mu);
    return batches.size() == 1;
  });
  std::vector<std::future<bool>> followers;
  for (int i = 0; i < 5; ++i) {
    // The pushes run on the test thread while the first flush is held, so all five are queued
    // before the release, whenever their waiting threads get to run.
    const std::uint64_t t = *queue.push({2});
    followers.push_back(
        std::async(std::launch::async, [&queue, t] { return queue.wait(t).has_value(); }));
  }
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the change cannot slip in between the callback's check of the flag
    // and its going to sleep.
    release_first = true;
  }
  cv.notify_all();
  EXPECT_TRUE(leader.get());
  for (auto& f : followers) EXPECT_TRUE(f.get());
  // Five separate flushes for the five followers would also let every wait succeed; only the
  // recorded sizes show that they shared one.
  EXPECT_EQ(batches, (std::vector<std::size_t>{1, 5}));
}

TEST(CommitQueue, AFailedFlushFailsEveryWaiterAndLaterPushes) {
  CommitQueue queue(
      [](const CommitQueue::Batch&) -> StoreResult<void> { return StoreError::io("disk full"); });
  const std::uint64_t a = *queue.push({1});
  const std::uint64_t b = *queue.push({2});
  // The later ticket is waited for first; the earlier one must then report the failure as well.
  // The failure also sticks, so the next push is refused outright.
  EXPECT_FALSE(queue.wait(b).has_value());
  EXPECT_FALSE(queue.wait(a).has_value());
  EXPECT_FALSE(queue.push({3}).has_value());
  EXPECT_EQ(queue.failure()->message, "disk full");
}

TEST(SyncService, NoAnswerClaimsChangesBeforeTheyAreDurable) {
  auto store = std::make_shared<MemoryStore>();
  SyncService service(store);
  SyncClient a(1), b(2);
  a.type("first");
  ASSERT_EQ(push(service, a).status, ExchangeStatus::ok);

  store->hold_writes(true);
  a.type(" second");
  auto pushing = std::async(std::launch::async, [&] { return push(service, a); });
  // From here on the change has reached the store but is held there, which is the state the pull
  // has to run into.
  wait_for([&] { return store->writes_waiting() == 1; });
  // A pull while a's change is applied but not yet durable: it must wait, since its answer
  // includes that change.
  auto pulling =
      std::async(std::launch::async, [&] { return service.exchange("w", b.version(), {}); });
  // A pull that answered too early would be ready within these 100 ms.
  EXPECT_EQ(pulling.wait_for(100ms), std::future_status::timeout);
  store->hold_writes(false);
  ExchangeResult pushed = pushing.get();
  ExchangeResult pulled = pulling.get();
  ASSERT_EQ(pushed.status, ExchangeStatus::ok);
  ASSERT_EQ(pulled.status, ExchangeStatus::ok);
  // The push has returned by now, so a.version() covers both edits, and the pull must have waited
  // for the second one to include it.
  EXPECT_EQ(pulled.server_version, a.version());
  EXPECT_EQ(store->durable_count("w"), 2u);
}

TEST(SyncService, ChangesThatFailedToBeStoredAreForgotten) {
  auto store = std::make_shared<MemoryStore>();
  SyncService service(store);
  SyncClient a(1), b(2);
  a.type("kept");
  ASSERT_EQ(push(service, a).status, ExchangeStatus::ok);

  // A pull waiting behind the failing write fails with it rather than claim its changes.
  store->hold_writes(true);
  // The write is both held and set to fail. Holding it leaves time for the pull to queue up behind
  // it before the failure comes out.
  store->fail_writes(true);
  b.type("lost");
  auto pushing = std::async(std::launch::async, [&] { return push(service, b); });
  wait_for([&] { return store->writes_waiting() == 1; });
  auto pulling = std::async(std::launch::async, [&] { return service.exchange("w", {}, {}); });
  EXPECT_EQ(pulling.wait_for(50ms), std::future_status::timeout);
  store->hold_writes(false);
  EXPECT_EQ(pushing.get().status, ExchangeStatus::unavailable);
  EXPECT_EQ(pulling.get().status, ExchangeStatus::unavailable);

  store->fail_writes(false);
  ExchangeResult after = service.exchange("w", {}, {});
  ASSERT_EQ(after.status, ExchangeStatus::ok);
  // Equality with a's version means that b's change is gone from the loaded document too, not just
  // from the store.
  EXPECT_EQ(after.server_version, a.version());
  // The server does not have b's change, so b's next push stores it.
  ExchangeResult again = push(service, b);
  ASSERT_EQ(again.status, ExchangeStatus::ok);
  // Had the server kept the failed change in memory, it would see nothing new here. The count of 2
  // is a's change plus this one.
  EXPECT_TRUE(again.stored_new);
  EXPECT_EQ(store->durable_count("w"), 2u);
}

TEST(SyncService, IdleDocumentsAreUnloadedAndLoadAgain) {
  auto store = std::make_shared<MemoryStore>();
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  SyncServiceOptions options;
  options.idle_timeout = 10min;
  // The clock reads the local variable by reference, so the test moves time by changing now and
  // never sleeps. now is declared before the service and so outlives it.
  options.clock = [&] { return now; };
  SyncService service(store, options);
  SyncClient c(1);
  c.type("x");
  for (const char* ws : {"a", "b", "c"})
    ASSERT_EQ(service.exchange(ws, c.version(), c.all_updates()).status, ExchangeStatus::ok);
  EXPECT_EQ(service.loaded_workspaces(), 3u);
  now += 5min;
  ASSERT_EQ(service.exchange("b", {}, {}).status, ExchangeStatus::ok);
  // The clock now stands 11 minutes after a and c were used, which is over the limit of 10, but
  // only 6 minutes after b was.
  now += 6min;
  EXPECT_EQ(service.unload_idle(), 2u);  // a and c; b was used 6 minutes ago
  EXPECT_EQ(service.loaded_workspaces(), 1u);
  // The store counts its opens, so one more after the next exchange shows that "a" was loaded
  // again and not served from memory.
  const int opens = store->opens;
  ExchangeResult r = service.exchange("a", {}, {});
  ASSERT_EQ(r.status, ExchangeStatus::ok);
  EXPECT_EQ(r.server_version, c.version());
  EXPECT_EQ(store->opens, opens + 1);
  EXPECT_EQ(service.loaded_workspaces(), 2u);
  // Pulls of unknown workspaces leave nothing loaded.
  EXPECT_EQ(service.exchange("nope", {}, {}).status, ExchangeStatus::not_found);
  EXPECT_EQ(service.loaded_workspaces(), 2u);
}

TEST(SyncService, AtMostTheCapStaysLoadedLeastRecentlyUsedGoesFirst) {
  auto store = std::make_shared<MemoryStore>();
  auto now = std::chrono::steady_clock::time_point{};
  SyncServiceOptions options;
  options.max_loaded_workspaces = 2;
  options.clock = [&] { return now; };
  SyncService service(store, options);
  SyncClient c(1);
  c.type("x");
  for (const char* ws : {"a", "b", "c"}) {
    // One second between exchanges gives each workspace a distinct time of last use, so it is
    // clear which is the oldest.
    now += 1s;
    ASSERT_EQ(service.exchange(ws, c.version(), c.all_updates()).status, ExchangeStatus::ok);
    EXPECT_LE(service.loaded_workspaces(), 2u);
  }
  // "a" went when "c" came; "b" and "c" are served from memory.
  const int opens = store->opens;
  // No new open for "c" and "b" means that both were still loaded. Bringing "a" back needs one
  // open and must push another out, as the count stays at 2.
  ASSERT_EQ(service.exchange("c", {}, {}).status, ExchangeStatus::ok);
  ASSERT_EQ(service.exchange("b", {}, {}).status, ExchangeStatus::ok);
  EXPECT_EQ(store->opens, opens);
  ASSERT_EQ(service.exchange("a", {}, {}).status, ExchangeStatus::ok);
  EXPECT_EQ(store->opens, opens + 1);
  EXPECT_EQ(service.loaded_workspaces(), 2u);
}

TEST(SyncService, UnloadRacingExchangesLosesNothing) {
  auto store = std::make_shared<MemoryStore>();
  SyncServiceOptions options;
  // With no idle time allowed, a document may be unloaded as soon as it is not in use, so the loop
  // below keeps colliding with the exchanges.
  options.idle_timeout = 0s;
  SyncService service(store, options);
  std::atomic<bool> done{false};
  std::thread unloader([&] {
    while (!done) service.unload_idle();
  });
  std::vector<std::thread> writers;
  std::vector<std::unique_ptr<SyncClient>> clients;
  // All clients exist before the first writer starts, so the vector does not change while threads
  // read it, and each thread uses only its own client.
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<SyncClient>(10 + i));
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      for (int n = 0; n < 40; ++n) {
        clients[i]->type("z");
        SyncClient& c = *clients[i];
        // Writers 0 and 2 share "w0", 1 and 3 share "w1". Each call sends all of the client's
        // updates, including those sent before.
        if (service.exchange("w" + std::to_string(i % 2), c.version(), c.all_updates()).status !=
            ExchangeStatus::ok)
          ++failures;
      }
    });
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, so unloading goes on during all of their exchanges.
  // The final pulls start once the unloader has stopped.
  done = true;
  unloader.join();
  EXPECT_EQ(failures.load(), 0);
  for (int ws = 0; ws < 2; ++ws) {
    SyncClient reader;
    ExchangeResult r = service.exchange("w" + std::to_string(ws), {}, {});
    ASSERT_EQ(r.status, ExchangeStatus::ok);
    reader.apply(r.server_version, r.updates);
    // Two writers with 40 edits of one character each make 80 per workspace; a lost edit would
    // make the text shorter.
    EXPECT_EQ(reader.text().size(), 80u);
  }
}

TEST(WorkspaceIds, ValidationNamesTheProblem) {
  EXPECT_EQ(validate_workspace_id("notes"), std::nullopt);
  EXPECT_EQ(validate_workspace_id("\xf0\x9f\x93\x9d caf\xc3\xa9"), std::nullopt);
  // 256 bytes is the longest id accepted, and 257 is refused below.
  EXPECT_EQ(validate_workspace_id(std::string(256, 'a')), std::nullopt);
  EXPECT_EQ(validate_workspace_id(""), "workspace id is empty");
  EXPECT_EQ(validate_workspace_id(std::string(257, 'a')), "workspace id is too long");
  // The explicit length keeps the zero byte in the string; without it the id would be just "a" and
  // valid.
  EXPECT_EQ(validate_workspace_id(std::string("a\0", 2)),
            "workspace id contains a control character");
  EXPECT_EQ(validate_workspace_id("a\x1b[31m"), "workspace id contains a control character");
  // Each sequence breaks UTF-8 in its own way: a stray continuation byte, a cut-off sequence,
  // overlong forms, a surrogate, a value beyond the Unicode range and a five-byte form.
  for (const char* bad : {"\x80", "\xc3", "\xc1\x81", "\xe0\x80\x80", "\xed\xbf\xbf",
                          "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80"})
    EXPECT_EQ(validate_workspace_id(bad), "workspace id is not valid UTF-8") << bad;
}

}  // namespace
}  // namespace kelmo::sync_server::testing
