#pragma once
#include <gtest/gtest.h>

#include "zuvo/doc.h"

namespace zuvo::testing {

inline ZuvoDoc make_doc(PeerID peer) {
  ZuvoDoc d;
  EXPECT_TRUE(d.set_peer_id(peer).has_value());
  d.start_auto_commit();
  return d;
}

// Brings `to` up to date with `from`.
inline void sync(ZuvoDoc& from, ZuvoDoc& to) {
  auto r = to.import_changes(from.export_changes(to.oplog_vv()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

inline void sync_both(ZuvoDoc& a, ZuvoDoc& b) {
  sync(a, b);
  sync(b, a);
}

}  // namespace zuvo::testing
