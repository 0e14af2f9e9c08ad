// Snapshot bodies (diagram in snapshot_body.h): written from the encoder's cache, read as views.
#include "zuvo/encoding/snapshot_body.h"

#include "zuvo/doc/doc_inner.h"
#include "zuvo/encoding/snapshot_cache.h"

namespace zuvo::encoding {

using doc::DocInner;

namespace {

// Least significant byte first: 300 goes out as 2C 01 00 00.
void put_u32_le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

SnapshotCache::Sections cached_sections(const ZuvoDoc& doc) {
  DocInner& inner = *doc.inner();
  // Held through both attempts, because `of` may replace the cache object and `encode` changes it
  // in place.
  std::lock_guard<std::mutex> lock(inner.export_cache_mu);
  auto sections = SnapshotCache::of(inner).encode(inner);
  if (!sections) {
    // Stored bytes the cache holds could not be read back: encode everything anew.
    inner.export_cache.reset();
    // A failed `encode` may already have moved the cache's version past changes whose states were
    // not rewritten, so the second attempt needs the fresh cache.
    sections = SnapshotCache::of(inner).encode(inner);
  }
  if (!sections) {
    // A cache left half updated must not be the start of the next export.
    inner.export_cache.reset();
    return {};
  }
  return std::move(*sections);
}

size_t size_of(const kv::Segments& segments) {
  size_t n = 0;
  for (const kv::Segment& s : segments) n += s.bytes.size();
  return n;
}

Bytes joined(const kv::Segments& segments) {
  Bytes out;
  out.reserve(size_of(segments));
  for (const kv::Segment& s : segments) write_bytes(out, s.bytes);
  return out;
}

}  // namespace

SnapshotSections encode_snapshot_inner(const ZuvoDoc& doc) {
  SnapshotCache::Sections cached = cached_sections(doc);
  SnapshotSections s;
  s.oplog = joined(cached.oplog);
  s.state = joined(cached.state);
  return s;
}

void write_snapshot(Bytes& out, const ZuvoDoc& doc) {
  SnapshotBodyPieces body = snapshot_body_pieces(doc);
  out.reserve(out.size() + body.size);
  for (ByteView piece : body.pieces) write_bytes(out, piece);
}

// Gives the body as views in writing order, without copying the sections. With a 10-byte oplog in
// two segments and a 5-byte state in one, the pieces are length, segment, segment, length,
// segment, length, and `size` is 12 + 10 + 5 = 27.
SnapshotBodyPieces snapshot_body_pieces(const ZuvoDoc& doc) {
  SnapshotCache::Sections cached = cached_sections(doc);
  SnapshotBodyPieces out;
  auto prefixes = std::make_shared<Bytes>();
  const size_t oplog_size = size_of(cached.oplog);
  const size_t state_size = size_of(cached.state);
  put_u32_le(*prefixes, static_cast<uint32_t>(oplog_size));
  put_u32_le(*prefixes, static_cast<uint32_t>(state_size));
  put_u32_le(*prefixes, 0);  // no shallow-root state
  // Taken only once all three lengths are written, since a growing buffer could move. Handing over
  // the shared pointer below leaves the bytes where they are.
  const ByteView lengths(*prefixes);
  out.keep_alive.push_back(std::move(prefixes));
  out.pieces.reserve(cached.oplog.size() + cached.state.size() + 3);
  auto add = [&](const kv::Segments& section, ByteView length) {
    out.pieces.push_back(length);
    for (const kv::Segment& s : section) {
      if (s.bytes.empty()) continue;
      out.pieces.push_back(s.bytes);
      // Neighbouring segments may share an owner, which is then kept once per run; only the last
      // one kept is compared.
      if (out.keep_alive.empty() || out.keep_alive.back() != s.owner)
        out.keep_alive.push_back(s.owner);
    }
  };
  add(cached.oplog, lengths.subspan(0, 4));
  add(cached.state, lengths.subspan(4, 4));
  out.pieces.push_back(lengths.subspan(8, 4));
  out.size = 12 + oplog_size + state_size;
  return out;
}

void write_snapshot_body(Bytes& out, const SnapshotSections& s) {
  // The 12 is three 4-byte lengths, and an absent state still takes one byte, the 'E' written
  // below.
  out.reserve(out.size() + 12 + s.oplog.size() + (s.state ? s.state->size() : 1) +
              s.shallow.size());
  put_u32_le(out, static_cast<uint32_t>(s.oplog.size()));
  write_bytes(out, s.oplog);
  if (s.state) {
    put_u32_le(out, static_cast<uint32_t>(s.state->size()));
    write_bytes(out, *s.state);
  } else {
    put_u32_le(out, 1);
    out.push_back('E');
  }
  put_u32_le(out, static_cast<uint32_t>(s.shallow.size()));
  write_bytes(out, s.shallow);
}

// The views point into `body`, whose bytes must outlive them. Sections are read in the order
// written, each from where the one before it ended.
Result<SnapshotSectionViews, ZuvoError> parse_snapshot_views(ByteView body) {
  ByteReader r(body);
  auto section = [&](const char* bad_len) -> Result<ByteView, ZuvoError> {
    auto n = r.read_bytes(4);
    if (!n) return ZuvoError::DecodeError("decode_snapshot: unexpected end of snapshot bytes");
    // The top byte is widened to unsigned first: as an int, a byte of 128 or more would be shifted
    // into the sign bit.
    uint32_t len =
        (*n)[0] | ((*n)[1] << 8) | ((*n)[2] << 16) | (static_cast<uint32_t>((*n)[3]) << 24);
    if (len > r.remaining()) return ZuvoError::DecodeError(bad_len);
    return *r.read_bytes(len);
  };
  SnapshotSectionViews s;
  ZUVO_ASSIGN_OR_RETURN(s.oplog, section("decode_snapshot: invalid oplog bytes length"));
  ZUVO_ASSIGN_OR_RETURN(ByteView state, section("decode_snapshot: invalid state bytes length"));
  ZUVO_ASSIGN_OR_RETURN(s.shallow, section("decode_snapshot: invalid shallow root bytes length"));
  // A lone 'E' leaves `state` unset, while a section of length 0 gives a state that is set but
  // empty.
  if (!(state.size() == 1 && state[0] == 'E')) s.state = state;
  return s;
}

// Copies the sections out, so the result does not depend on `body` staying alive.
Result<SnapshotSections, ZuvoError> parse_snapshot_body(ByteView body) {
  ZUVO_ASSIGN_OR_RETURN(SnapshotSectionViews v, parse_snapshot_views(body));
  SnapshotSections s;
  s.oplog.assign(v.oplog.begin(), v.oplog.end());
  if (v.state) s.state = Bytes(v.state->begin(), v.state->end());
  s.shallow.assign(v.shallow.begin(), v.shallow.end());
  return s;
}

}  // namespace zuvo::encoding
