// Work taken on by a second thread, or by the caller alone, and a job the two share.
#include "zuvo/common/second_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace zuvo {
namespace {

TEST(SecondThread, RunsTheTaskBesideTheCallerAndJoinsOnce) {
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  {
    SecondThread helper([&] {
      ran_on = std::this_thread::get_id();
      ++runs;
    });
    ASSERT_TRUE(helper.started());
    helper.join();
    helper.join();  // joining again changes nothing
    EXPECT_EQ(runs.load(), 1);
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
  EXPECT_EQ(runs.load(), 1);
}

TEST(SecondThread, TheDestructorWaitsForTheTask) {
  std::atomic<bool> done{false};
  {
    SecondThread helper([&] {
      std::this_thread::yield();
      done = true;
    });
  }
  EXPECT_TRUE(done.load());
}

// Every item is worked through exactly once, whoever claims it, and the poster sees each as
// done in order; with no joiner the poster does them all.
TEST(SharedJob, EveryItemOnceWithOrWithoutAJoiner) {
  for (bool joined : {false, true}) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{8}, std::size_t{1000}}) {
      constexpr std::size_t kItems = 500;
      std::vector<std::atomic<int>> hits(kItems);
      SharedJob job(chunk);
      std::optional<SecondThread> helper;
      if (joined) helper.emplace([&] { job.join(); });  // may arrive before the post
      job.post(kItems, [&](std::size_t i) { ++hits[i]; });
      for (std::size_t i = 0; i < kItems; ++i) {
        job.wait_done(i);
        ASSERT_TRUE(job.done(i)) << i;
      }
      job.close();
      if (helper) helper->join();
      for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
    }
  }
}

// A job closed before it is posted lets its joiner go; a job closed half way hands out nothing
// more, and waiting for an item never claimed returns with the item not done.
TEST(SharedJob, ClosingStopsTheJob) {
  {
    SharedJob job;
    SecondThread helper([&] { job.join(); });
    job.close();
    helper.join();
  }
  SharedJob job(1);
  std::atomic<int> worked{0};
  job.post(10, [&](std::size_t) { ++worked; });
  ASSERT_TRUE(job.work_on_next_chunk());
  job.close();
  EXPECT_FALSE(job.work_on_next_chunk());
  job.wait_done(9);
  EXPECT_FALSE(job.done(9));
  EXPECT_EQ(worked.load(), 1);
}

}  // namespace
}  // namespace zuvo
