#pragma once
// Snapshot bodies and update streams: the two bodies of the export envelope.

#include <optional>
#include <vector>

#include "encoding/change_store.h"
#include "zuvo/columnar/byte_io.h"
#include "zuvo/doc.h"

namespace zuvo::encoding {

// Update stream: (varint length, block bytes)* for every change `from` lacks.
Bytes encode_updates(const ZuvoDoc& doc, const VersionVector& from);
// Blocks of an update stream, decoded (nothing applied yet).
Result<std::vector<BlockChanges>, ZuvoError> decode_updates(ByteView body);
// Imports decoded changes: drops what `doc` already has, cuts straddling changes, sorts the rest
// by Lamport and merges them.
Result<ImportStatus, ZuvoError> import_block_changes(ZuvoDoc& doc,
                                                     std::vector<BlockChanges> blocks);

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
// Fills an empty document.
Result<void, ZuvoError> decode_snapshot_inner(ZuvoDoc& doc, const SnapshotSectionViews& s);
Result<void, ZuvoError> decode_snapshot_inner(ZuvoDoc& doc, const SnapshotSections& s);
// The changes of a snapshot body that `doc` lacks, merged into it.
Result<ImportStatus, ZuvoError> merge_snapshot_oplog(ZuvoDoc& doc, ByteView body);

// One decoded state-table entry.
struct DecodedContainer {
  ContainerID id;
  ContainerType kind = ContainerType::Map;
  uint64_t depth = 0;
  std::optional<ContainerID> parent;
  ZuvoValue value;  // map value, list value or the text as a string
};
Result<DecodedContainer, ZuvoError> decode_container_entry(ByteView key, ByteView value);
// The header of container `id`'s entry (kind, depth and parent), read from `r` and checked
// against the id: what loading reads of every entry.
Result<void, ZuvoError> read_entry_head(ByteReader& r, const ContainerID& id, ContainerType& kind,
                                        uint64_t& depth, std::optional<ContainerID>& parent);
// The state table of a snapshot (without "fr"), every entry decoded.
Result<std::vector<DecodedContainer>, ZuvoError> decode_state_table(ByteView table);

}  // namespace zuvo::encoding
