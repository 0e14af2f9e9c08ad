#pragma once
// Update streams, the body of an updates envelope: the blocks of every change a peer at some
// version lacks.
//
//   (varint length, change block bytes)*     blocks in key order (peer, then counter)

#include <vector>

#include "zuvo/encoding/change_store.h"
#include "zuvo/columnar/byte_io.h"
#include "zuvo/doc.h"

namespace zuvo::encoding {

// Update stream for every change `from` lacks.
Bytes encode_updates(const ZuvoDoc& doc, const VersionVector& from);
// Blocks of an update stream, decoded (nothing applied yet).
Result<std::vector<BlockChanges>, ZuvoError> decode_updates(ByteView body);
// Imports decoded changes: drops what `doc` already has, cuts straddling changes, sorts the rest
// by Lamport and merges them.
Result<ImportStatus, ZuvoError> import_block_changes(ZuvoDoc& doc,
                                                     std::vector<BlockChanges> blocks);
// The changes of a snapshot body that `doc` lacks, merged into it as an update stream's are.
Result<ImportStatus, ZuvoError> merge_snapshot_oplog(ZuvoDoc& doc, ByteView body);

}  // namespace zuvo::encoding
