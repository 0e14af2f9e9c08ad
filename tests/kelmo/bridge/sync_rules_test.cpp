// Small rules of the sync client, as tables.

#include <gtest/gtest.h>

#include "kelmo/bridge/sync_events.h"
#include "kelmo/bridge/sync_exchange.h"

namespace kelmo::bridge {
namespace {

TEST(SyncRules, ReconnectDelaysDoubleUpToThirtySeconds) {
  std::vector<long> delays;
  for (unsigned waits = 0; waits < 9; ++waits)
    delays.push_back(sync_reconnect_delay(waits).count());
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30, 30}));
  EXPECT_EQ(sync_reconnect_delay(1000).count(), 30);
}

TEST(SyncRules, UrlsAreShownWithoutCredentials) {
  EXPECT_EQ(url_for_display("https://sync.example/api"), "https://sync.example/api");
  EXPECT_EQ(url_for_display("https://me:secret@sync.example:8443/x?y=@"),
            "https://sync.example:8443/x?y=@");
  EXPECT_EQ(url_for_display("http://a@b@host/"), "http://host/");
  EXPECT_EQ(url_for_display("http://host/path@x"), "http://host/path@x");
  EXPECT_EQ(url_for_display("no scheme"), "no scheme");
}

}  // namespace
}  // namespace kelmo::bridge
