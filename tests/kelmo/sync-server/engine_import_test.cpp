// The service imports pushes straight into the workspace's document, trusting the engine to
// leave the document exactly as it was when an import fails. This holds it to that for damaged,
// truncated and lying streams (edited bytes under a checksum made to fit again).

#include <gtest/gtest.h>
#include <xxhash.h>

#include "sync_client.h"
#include "zuvo/encoding.h"

namespace kelmo::sync_server::testing {
namespace {

using test_support::SyncClient;

std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> bytes) {
  const std::uint32_t sum = XXH32(bytes.data() + 20, bytes.size() - 20, 0x4f56555a);
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return bytes;
}

struct Observed {
  zuvo::VersionVector vv;
  zuvo::Frontiers frontiers;
  zuvo::ZuvoValue value;
  std::vector<std::uint8_t> history;
  bool operator==(const Observed&) const = default;
};
Observed observe(const zuvo::ZuvoDoc& doc) {
  return {doc.oplog_vv(), doc.oplog_frontiers(), doc.get_deep_value(),
          *zuvo::export_doc(doc, zuvo::ExportMode::updates({}))};
}

TEST(EngineImport, FailedImportLeavesTheDocumentAsItWas) {
  // The server's document and a client that edited the same text and map concurrently, so that
  // an import merges rather than appends.
  SyncClient server(1), client(2);
  server.type("shared text");
  server.set("title", "one");
  ASSERT_TRUE(zuvo::import_doc(client.doc(), server.all_updates()).has_value());
  client.checkpoint = server.version();
  server.type(" server tail");
  client.type(" client tail");
  client.set("title", "two");
  ASSERT_TRUE(client.doc().get_text("text").delete_(0, 3).has_value());
  client.doc().commit();
  const std::vector<std::uint8_t> good = client.push_payload();

  zuvo::ZuvoDoc merged = zuvo::fork(server.doc());
  ASSERT_TRUE(zuvo::import_doc(merged, good).has_value());
  const Observed after_good = observe(merged);

  std::vector<std::vector<std::uint8_t>> bad;
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    bad.emplace_back(good.begin(), good.begin() + cut);
  for (std::size_t at = 0; at < good.size(); ++at) {
    auto flipped = good;
    flipped[at] ^= 0x01;
    bad.push_back(flipped);
    if (at >= 22) {
      bad.push_back(resealed(flipped));
      auto inverted = good;
      inverted[at] ^= 0xff;
      bad.push_back(resealed(inverted));
    }
  }

  std::size_t refused = 0;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    zuvo::ZuvoDoc doc = zuvo::fork(server.doc());
    const Observed before = observe(doc);
    if (zuvo::import_doc(doc, bad[i])) continue;  // an edit that still makes a valid stream
    ++refused;
    ASSERT_EQ(observe(doc), before);
    // And the document still takes the good stream as if nothing had happened.
    ASSERT_TRUE(zuvo::import_doc(doc, good).has_value());
    ASSERT_EQ(observe(doc), after_good);
  }
  EXPECT_GT(refused, bad.size() * 3 / 4);
}

}  // namespace
}  // namespace kelmo::sync_server::testing
