// Export envelope (diagram in envelope.h) and the public entry points.
#include "zuvo/encoding/envelope.h"

#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "zuvo/doc/doc_inner.h"
#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/encoding/snapshot_load.h"
#include "zuvo/encoding/update_stream.h"

namespace zuvo::encoding {

static uint32_t checksum_of(ByteView covered) {
  return XXH32(covered.data(), covered.size(), kXxhSeed);
}

// The xxHash32 checksum a header of mode 3 or 4 carries, little-endian at 16..19.
static uint32_t stored_checksum(ByteView header) {
  // The top byte is widened to unsigned first; as a promoted int, a value of 128 or more would be
  // shifted into the sign bit.
  return header[16] | (header[17] << 8) | (header[18] << 16) |
         (static_cast<uint32_t>(header[19]) << 24);
}

// Lays out four magic bytes, a 16-byte checksum field, two mode bytes and then whatever `body`
// appends. `body` must only append, since the checksum is written back at fixed offsets
// afterwards.
Bytes encode_with(EncodeMode mode, const std::function<void(Bytes&)>& body) {
  Bytes out;
  out.reserve(kHeaderSize);
  out.insert(out.end(), {'z', 'u', 'v', 'o'});
  out.resize(20, 0);
  uint16_t m = static_cast<uint16_t>(mode);
  // The mode is stored high byte first, so mode 3 becomes 0, 3; the checksum below is stored low
  // byte first.
  out.push_back(static_cast<uint8_t>(m >> 8));
  out.push_back(static_cast<uint8_t>(m));
  body(out);
  // Covers the mode and the body but not its own field, so it can be filled in last. Bytes 4..15
  // stay zero.
  uint32_t sum = checksum_of(ByteView(out).subspan(20));
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<uint8_t>(sum >> (8 * i));
  return out;
}

// The returned header holds views into `bytes`, which must outlive it. Without `check`, the
// checksum is not compared and mode 255 passes.
Result<ParsedHeader, ZuvoError> parse_header_and_body(ByteView bytes, bool check) {
  if (bytes.size() < kHeaderSize) return ZuvoError::DecodeError("Invalid import data");
  if (std::memcmp(bytes.data(), "zuvo", 4) != 0)
    return ZuvoError::DecodeError("Invalid magic bytes");
  uint16_t m = static_cast<uint16_t>((bytes[20] << 8) | bytes[21]);
  if (m != 1 && m != 2 && m != 3 && m != 4 && m != 255)
    return ZuvoError::IncompatibleFutureEncodingError(m);
  ParsedHeader h;
  h.mode = static_cast<EncodeMode>(m);
  // Modes 1 and 2 use all 16 bytes as an MD5 digest; modes 3 and 4 use only the last four.
  std::memcpy(h.checksum.data(), bytes.data() + 4, 16);
  h.covered = bytes.subspan(20);
  h.body = bytes.subspan(kHeaderSize);
  if (check) {
    if (m == 1 || m == 2) {
      if (md5(h.covered) != h.checksum) return ZuvoError::DecodeChecksumMismatchError();
    } else if (m == 3 || m == 4) {
      if (stored_checksum(bytes) != checksum_of(h.covered))
        return ZuvoError::DecodeChecksumMismatchError();
    } else {
      return ZuvoError::DecodeError("Invalid import mode `Auto` in encoded blob");
    }
  }
  return h;
}

}  // namespace zuvo::encoding

namespace zuvo {

// Any mode other than Updates gives a snapshot. The updates body is built in full first and then
// copied behind the header.
Result<std::vector<uint8_t>, ZuvoEncodeError> export_doc(const ZuvoDoc& doc,
                                                         const ExportMode& mode) {
  if (const auto* u = std::get_if<ExportMode::Updates>(&mode.v)) {
    Bytes body = encoding::encode_updates(doc, u->from);
    return encoding::encode_with(EncodeMode::FastUpdates,
                                 [&](Bytes& out) { write_bytes(out, body); });
  }
  return encoding::encode_with(EncodeMode::FastSnapshot,
                               [&](Bytes& out) { encoding::write_snapshot(out, doc); });
}

// Gives the same layout as encode_with without joining the body into one buffer. The pieces are
// only views, and keep_alive owns the memory they point to, so the two must stay together.
Result<SnapshotPieces, ZuvoEncodeError> export_snapshot_pieces(const ZuvoDoc& doc, bool seal) {
  encoding::SnapshotBodyPieces body = encoding::snapshot_body_pieces(doc);
  auto head = std::make_shared<Bytes>();
  head->reserve(encoding::kHeaderSize);
  head->insert(head->end(), {'z', 'u', 'v', 'o'});
  head->resize(20, 0);
  const uint16_t m = static_cast<uint16_t>(EncodeMode::FastSnapshot);
  head->push_back(static_cast<uint8_t>(m >> 8));
  head->push_back(static_cast<uint8_t>(m));

  SnapshotPieces out;
  out.pieces.reserve(body.pieces.size() + 1);
  // The view is taken once the header has its full size; growing the vector later could move its
  // bytes. Sealing only overwrites bytes in place.
  out.pieces.push_back(ByteView(*head));
  out.pieces.insert(out.pieces.end(), body.pieces.begin(), body.pieces.end());
  out.keep_alive.reserve(body.keep_alive.size() + 1);
  out.keep_alive.push_back(head);
  for (auto& owner : body.keep_alive) out.keep_alive.push_back(std::move(owner));
  out.size = encoding::kHeaderSize + body.size;
  // A set pointer means that the checksum is still zero. When `seal` is false, the caller has to
  // call seal() before the pieces can be read back as a checked snapshot.
  out.unsealed_head = std::move(head);
  if (seal) out.seal();
  return out;
}

// Calling it a second time does nothing, because the pointer is cleared at the end.
void SnapshotPieces::seal() {
  if (!unsealed_head) return;
  // The same checksum encode_with computes, taken piece by piece: the mode, then the body.
  XXH32_state_t* state = XXH32_createState();
  if (!state) std::abort();
  XXH32_reset(state, encoding::kXxhSeed);
  // Starts at the mode bytes, as the checksum field itself is not covered. The loop then begins at
  // piece 1, since piece 0 is the header.
  XXH32_update(state, unsealed_head->data() + 20, 2);
  for (size_t i = 1; i < pieces.size(); ++i)
    XXH32_update(state, pieces[i].data(), pieces[i].size());
  const uint32_t sum = XXH32_digest(state);
  XXH32_freeState(state);
  for (int i = 0; i < 4; ++i) (*unsealed_head)[16 + i] = static_cast<uint8_t>(sum >> (8 * i));
  unsealed_head.reset();
}

std::vector<uint8_t> SnapshotPieces::join() const {
  std::vector<uint8_t> out;
  out.reserve(size);
  for (std::span<const uint8_t> piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// The checksum is verified before the document is touched. A snapshot is loaded directly only into
// an empty, attached document with nothing pending; otherwise its op log is merged. Updates are
// always merged.
Result<ImportStatus, ZuvoError> import_doc(ZuvoDoc& doc, std::span<const uint8_t> bytes) {
  ZUVO_ASSIGN_OR_RETURN(encoding::ParsedHeader h, encoding::parse_header_and_body(bytes, true));
  switch (h.mode) {
    case EncodeMode::OutdatedRle:
    case EncodeMode::OutdatedSnapshot:
      return ZuvoError::ImportUnsupportedEncodingMode();
    case EncodeMode::FastSnapshot: {
      // Done before the emptiness test, so that edits not yet committed count as history.
      doc.commit();
      // Pending changes would be lost by a failing load, which resets the document: merge.
      bool empty = doc.oplog_vv().size() == 0 && !doc.inner()->detached.load() &&
                   !doc.inner()->has_pending();
      if (empty) {
        ZUVO_ASSIGN_OR_RETURN(encoding::SnapshotSectionViews s,
                              encoding::parse_snapshot_views(h.body));
        ZUVO_TRY(encoding::decode_snapshot_inner(doc, s));
        // The whole history of the snapshot is new to an empty document.
        ImportStatus status;
        // Each peer is reported from 0 up to its end, so an end of 7 gives 0..7; peers with an end
        // of 0 are left out.
        for (const auto& [peer, end] : doc.oplog_vv())
          if (end > 0) status.success.emplace(peer, std::make_pair(Counter(0), end));
        return status;
      }
      return encoding::merge_snapshot_oplog(doc, h.body);
    }
    case EncodeMode::FastUpdates: {
      ZUVO_ASSIGN_OR_RETURN(auto blocks, encoding::decode_updates(h.body));
      return encoding::import_block_changes(doc, std::move(blocks));
    }
    default:
      return ZuvoError::DecodeError("Invalid encode mode");
  }
}

namespace {

// `owner`, when set, holds `bytes`; the document may keep it instead of copying its tables.
Result<ZuvoDoc, ZuvoError> load_snapshot_views(std::span<const uint8_t> bytes,
                                               std::shared_ptr<const std::vector<uint8_t>> owner) {
  ZUVO_ASSIGN_OR_RETURN(encoding::ParsedHeader h, encoding::parse_header_and_body(bytes, true));
  if (h.mode != EncodeMode::FastSnapshot) {
    if (h.mode != EncodeMode::OutdatedSnapshot)
      return ZuvoError::DecodeError("Invalid encode mode");
    return ZuvoError::ImportUnsupportedEncodingMode();
  }
  ZUVO_ASSIGN_OR_RETURN(encoding::SnapshotSectionViews s, encoding::parse_snapshot_views(h.body));
  // Must be set before decoding, which receives the owner through these views.
  s.owner = std::move(owner);
  ZuvoDoc doc;
  doc.commit();
  ZUVO_TRY(encoding::decode_snapshot_inner(doc, s));
  return doc;
}

}  // namespace

Result<ZuvoDoc, ZuvoError> from_snapshot(std::span<const uint8_t> bytes) {
  return load_snapshot_views(bytes, nullptr);
}

Result<ZuvoDoc, ZuvoError> from_snapshot(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  // A null pointer is handled as empty input, which is shorter than a header and so gives an
  // error.
  if (!bytes) return load_snapshot_views({}, nullptr);
  // The view is taken before the pointer is moved. Moving a shared_ptr leaves the vector where it
  // is, so the view stays valid.
  const std::span<const uint8_t> view(*bytes);
  return load_snapshot_views(view, std::move(bytes));
}

// Copies the document by way of an encoded snapshot, so the two share no mutable state through it.
// Settings are not taken from the snapshot here but copied one by one, and auto-commit starts only
// after the load.
ZuvoDoc fork(const ZuvoDoc& doc) {
  encoding::SnapshotSections s = encoding::encode_snapshot_inner(doc);
  ZuvoDoc out;
  doc::DocInner& src = *doc.inner();
  doc::DocInner& dst = *out.inner();
  dst.record_timestamp = src.record_timestamp.load();
  dst.merge_interval = src.merge_interval.load();
  dst.detached_editing = src.detached_editing.load();
  dst.set_style_config(src.style_config());
  // Sections written a moment ago by this engine decode; a failure would leave an empty fork.
  (void)encoding::decode_snapshot_inner(out, s);
  if (src.auto_commit.load()) out.start_auto_commit();
  return out;
}

}  // namespace zuvo
