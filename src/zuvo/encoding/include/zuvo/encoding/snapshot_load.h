#pragma once
// Loading a snapshot body into an empty document without replaying its history: the history
// stays as its blocks' bytes (each checked once) and the state table's entries are decoded, and
// checked against the history, when their container is first used.

#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/doc.h"

namespace zuvo::encoding {

// Fills an empty document; on failure the document is left empty.
Result<void, ZuvoError> decode_snapshot_inner(ZuvoDoc& doc, const SnapshotSectionViews& s);
Result<void, ZuvoError> decode_snapshot_inner(ZuvoDoc& doc, const SnapshotSections& s);

}  // namespace zuvo::encoding
