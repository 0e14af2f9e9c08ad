#pragma once
// Snapshot bodies, the body of a snapshot envelope (lengths u32 LE):
//
//   [L1] op-log table    sorted key-value table: 12-byte block keys -> block bytes, "vv", "fr"
//   [L2] state table     sorted key-value table: container id bytes -> container entry
//                        (state_entry.h), or the single byte "E" for no state
//   [L3] shallow root    empty

#include <memory>
#include <optional>
#include <vector>

#include "zuvo/columnar/byte_io.h"
#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/doc.h"

namespace zuvo::encoding {

struct SnapshotSections {
  Bytes oplog;
  std::optional<Bytes> state;  // absent: "E", no state
  Bytes shallow;
};
SnapshotSections encode_snapshot_inner(const ZuvoDoc& doc);
void write_snapshot_body(Bytes& out, const SnapshotSections& s);
// Appends the snapshot body of `doc` to `out`, written straight from the encoder's tables.
void write_snapshot(Bytes& out, const ZuvoDoc& doc);
// The snapshot body of `doc` as pieces that, one after the other, are the bytes write_snapshot
// appends: the length prefixes and the segments of both tables, shared with the encoder's cache.
struct SnapshotBodyPieces {
  std::vector<ByteView> pieces;
  std::vector<std::shared_ptr<const Bytes>> keep_alive;  // the buffers the pieces lie in
  size_t size = 0;
};
SnapshotBodyPieces snapshot_body_pieces(const ZuvoDoc& doc);
// The same sections as views into the body they were read from.
struct SnapshotSectionViews {
  ByteView oplog;
  std::optional<ByteView> state;
  ByteView shallow;
  // The buffer the views lie in, when the loaded document may keep it: its tables are then read
  // in place instead of copied. Null when the views are only lent for the call.
  std::shared_ptr<const Bytes> owner;
};
Result<SnapshotSectionViews, ZuvoError> parse_snapshot_views(ByteView body);
Result<SnapshotSections, ZuvoError> parse_snapshot_body(ByteView body);

}  // namespace zuvo::encoding
