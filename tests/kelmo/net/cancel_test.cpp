/*
 * Checks when the closers registered on a CancelToken run: once for each live registration,
 * however often or from however many threads cancel() is called, and at once when the token is
 * already cancelled. The registration that on_cancel() returns has to be kept, since destroying it
 * withdraws the closer.
 */
#include "kelmo/net/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelmo::net {
namespace {

TEST(CancelToken, RunsEachLiveCloserOnce) {
  auto token = std::make_shared<CancelToken>();
  int kept = 0, dropped = 0;
  auto keep = token->on_cancel([&] { ++kept; });
  {
    // This registration dies at the end of the block, before cancel(), so dropped stays 0.
    auto drop = token->on_cancel([&] { ++dropped; });
  }
  EXPECT_FALSE(token->cancelled());
  token->cancel();
  token->cancel();
  EXPECT_TRUE(token->cancelled());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  // Registering on a cancelled token runs the closer at once.
  int late = 0;
  auto after = token->on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, RegistrationMayOutliveTheToken) {
  CancelRegistration registration;
  {
    auto token = std::make_shared<CancelToken>();
    registration = token->on_cancel([] {});
  }
  registration.reset();  // must not touch the freed token
}

TEST(CancelToken, ConcurrentCancelRunsClosersExactlyOnce) {
  auto token = std::make_shared<CancelToken>();
  std::atomic<int> runs{0};
  std::vector<CancelRegistration> registrations;
  for (int i = 0; i < 100; ++i) registrations.push_back(token->on_cancel([&] { ++runs; }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { token->cancel(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 100);
}

}  // namespace
}  // namespace kelmo::net
