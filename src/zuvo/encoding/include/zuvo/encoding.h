#pragma once
// Binary forms of a ZuvoDoc: the export envelope with its two bodies (snapshot and update
// stream), import of either, loading a document from a snapshot, and forking.

#include <cstdint>
#include <memory>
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

// A snapshot envelope held as pieces that, written one after the other, are exactly the bytes
// export_doc gives for ExportMode::snapshot(). The pieces lie in buffers shared with the
// document's encoder (nothing is copied) and stay valid and unchanged while this object lives,
// whatever happens to the document.
//
// The first piece is the envelope header, whose checksum covers every other piece. An export
// asked to leave it unsealed returns at once with the checksum still zero: the other pieces are
// final and may be read (written out, say) while seal() computes it, on any one thread. The
// header may be read once seal() has returned.
struct SnapshotPieces {
  std::vector<std::span<const uint8_t>> pieces;
  std::vector<std::shared_ptr<const void>> keep_alive;
  size_t size = 0;

  // Fills in the header's checksum; does nothing when it is filled in already.
  void seal();
  std::vector<uint8_t> join() const;

  std::shared_ptr<std::vector<uint8_t>> unsealed_head;  // the header until seal()
};
// The snapshot envelope of `doc` as pieces, sealed unless `seal` is false. Commits the
// document's open transaction first.
Result<SnapshotPieces, ZuvoEncodeError> export_snapshot_pieces(const ZuvoDoc& doc,
                                                               bool seal = true);

// Imports an update stream or a snapshot envelope. A snapshot into an empty document loads it
// whole; into a document with history it is merged like an update stream.
Result<ImportStatus, ZuvoError> import_doc(ZuvoDoc& doc, std::span<const uint8_t> bytes);

// A new document loaded from a snapshot envelope.
Result<ZuvoDoc, ZuvoError> from_snapshot(std::span<const uint8_t> bytes);
// The same from a buffer the document may keep: its tables are read in place instead of copied
// (a save then writes unchanged parts straight from it).
Result<ZuvoDoc, ZuvoError> from_snapshot(std::shared_ptr<const std::vector<uint8_t>> bytes);

// An independent copy of `doc` (history and state) with a fresh random peer id.
ZuvoDoc fork(const ZuvoDoc& doc);

}  // namespace zuvo
