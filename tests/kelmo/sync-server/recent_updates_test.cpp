// Answers put together from the last stored update streams carry exactly what the client lacks,
// and nothing is put together when the streams cannot say so.

#include "recent_updates.h"

#include <gtest/gtest.h>

#include "sync_client.h"
#include "zuvo/encoding.h"

namespace kelmo::sync_server::testing {
namespace {

using test_support::SyncClient;
using Ranges = std::map<zuvo::PeerID, std::pair<zuvo::Counter, zuvo::Counter>>;

// A server document and the records its pushes stored.
struct Server {
  zuvo::ZuvoDoc doc;
  RecentUpdates recent;
  void push(SyncClient& c) {
    const zuvo::VersionVector before = doc.oplog_vv();
    ASSERT_TRUE(zuvo::import_doc(doc, c.push_payload()).has_value());
    recent.add(before, doc.oplog_vv(), *zuvo::export_doc(doc, zuvo::ExportMode::updates(before)));
    c.checkpoint = doc.oplog_vv();
  }
};

Ranges imported_ranges(const zuvo::ZuvoDoc& into, std::span<const std::uint8_t> bytes) {
  zuvo::ZuvoDoc copy = zuvo::fork(into);
  auto status = zuvo::import_doc(copy, bytes);
  EXPECT_TRUE(status.has_value());
  EXPECT_FALSE(status && status->pending.has_value());
  return status ? status->success : Ranges{};
}

TEST(RecentUpdates, JoinsTheStreamsTheClientLacks) {
  Server server;
  SyncClient a(1), b(2), c(3);
  a.type("aa");
  server.push(a);
  b.type("bbb");
  server.push(b);
  c.type("c");
  server.push(c);
  b.type("BB");
  server.push(b);

  // a has its own record only; it lacks b's two and c's.
  auto answer = server.recent.answer(server.doc.oplog_vv(), a.version());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(imported_ranges(a.doc(), *answer), (Ranges{{2, {0, 5}}, {3, {0, 1}}}));
  ASSERT_TRUE(zuvo::import_doc(a.doc(), *answer).has_value());
  EXPECT_EQ(a.doc().get_deep_value(), server.doc.get_deep_value());

  // One record lacking: its own bytes.
  auto one = server.recent.answer(server.doc.oplog_vv(), {{1, 2}, {2, 5}});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(imported_ranges(zuvo::ZuvoDoc(), *one), (Ranges{{3, {0, 1}}}));
  EXPECT_EQ(server.recent.answer(server.doc.oplog_vv(), server.doc.oplog_vv()),
            std::vector<std::uint8_t>());
}

TEST(RecentUpdates, GivesUpWhenTheStreamsCannotSayExactly) {
  Server server;
  SyncClient a(1), b(2);
  a.type("aaaa");
  server.push(a);
  b.type("bb");
  server.push(b);
  // Part of a's record known: the record would carry more than the client lacks.
  EXPECT_FALSE(server.recent.answer(server.doc.oplog_vv(), {{1, 2}, {2, 2}}).has_value());
  // Changes older than every record kept.
  RecentUpdates small(1);
  const zuvo::VersionVector empty;
  small.add(empty, {{1, 4}}, *zuvo::export_doc(a.doc(), zuvo::ExportMode::updates({})));
  small.add({{1, 4}}, {{1, 4}, {2, 2}},
            *zuvo::export_doc(server.doc, zuvo::ExportMode::updates({{1, 4}})));
  EXPECT_FALSE(small.answer(server.doc.oplog_vv(), {}).has_value());
  EXPECT_TRUE(small.answer(server.doc.oplog_vv(), {{1, 4}}).has_value());
  // A client claiming odd counters is answered by the engine instead.
  EXPECT_FALSE(server.recent.answer(server.doc.oplog_vv(), {{1, -3}}).has_value());
  server.recent.clear();
  EXPECT_FALSE(server.recent.answer(server.doc.oplog_vv(), {{1, 4}}).has_value());
}

}  // namespace
}  // namespace kelmo::sync_server::testing
