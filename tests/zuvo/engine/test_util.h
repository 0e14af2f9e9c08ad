#pragma once
// Helpers shared by the engine tests. Replicas exchange real envelopes (update streams and
// snapshots), as peers and the workspace file do.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zuvo/doc.h"
#include "zuvo/encoding.h"

namespace zuvo::testing {

inline ZuvoDoc make_doc(PeerID peer) {
  ZuvoDoc d;
  EXPECT_TRUE(d.set_peer_id(peer).has_value());
  d.start_auto_commit();
  return d;
}

// The update stream of everything `doc` has and a peer at `from` lacks.
inline std::vector<uint8_t> updates_of(const ZuvoDoc& doc, const VersionVector& from = {}) {
  auto r = export_doc(doc, ExportMode::updates(from));
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : std::vector<uint8_t>();
}

inline std::vector<uint8_t> snapshot_of(const ZuvoDoc& doc) {
  auto r = export_doc(doc, ExportMode::snapshot());
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : std::vector<uint8_t>();
}

// Brings `to` up to date with `from` through an update stream.
inline void sync(ZuvoDoc& from, ZuvoDoc& to) {
  auto r = import_doc(to, updates_of(from, to.oplog_vv()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

inline void sync_both(ZuvoDoc& a, ZuvoDoc& b) {
  sync(a, b);
  sync(b, a);
}

}  // namespace zuvo::testing
