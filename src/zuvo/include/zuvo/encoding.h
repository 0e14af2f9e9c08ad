#pragma once
// Binary forms of a ZuvoDoc: the export envelope with its two bodies (snapshot and update
// stream), import of either, loading a document from a snapshot, and forking.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/common/version_vector.h"
#include "zuvo/doc.h"

namespace zuvo {

// The body kind recorded in an envelope header (unsigned 16-bit, big-endian on the wire).
enum class EncodeMode : uint16_t {
  OutdatedRle = 1,
  OutdatedSnapshot = 2,
  FastSnapshot = 3,
  FastUpdates = 4,
  Auto = 255,
};

// What to export.
struct ExportMode {
  struct Snapshot {};
  struct Updates {
    VersionVector from;
  };
  std::variant<Snapshot, Updates> v;

  static ExportMode snapshot() { return ExportMode{Snapshot{}}; }
  static ExportMode updates(VersionVector from) { return ExportMode{Updates{std::move(from)}}; }
};

// One complete envelope for `mode`. Commits the document's open transaction first.
Result<std::vector<uint8_t>, ZuvoEncodeError> export_doc(const ZuvoDoc& doc,
                                                         const ExportMode& mode);

// Imports an update stream or a snapshot envelope. A snapshot into an empty document loads it
// whole; into a document with history it is merged like an update stream.
Result<ImportStatus, ZuvoError> import_doc(ZuvoDoc& doc, std::span<const uint8_t> bytes);

// A new document loaded from a snapshot envelope.
Result<ZuvoDoc, ZuvoError> from_snapshot(std::span<const uint8_t> bytes);

// An independent copy of `doc` (history and state) with a fresh random peer id.
ZuvoDoc fork(const ZuvoDoc& doc);

}  // namespace zuvo
