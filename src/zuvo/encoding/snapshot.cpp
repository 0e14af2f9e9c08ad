// Snapshot body (lengths u32 LE):
//
//   [L1] op-log table    sorted key-value table: 12-byte block keys -> block bytes, "vv", "fr"
//   [L2] state table     sorted key-value table: container id bytes -> container entry,
//                        or the single byte "E" for no state
//   [L3] shallow root    empty
//
// Container entry:  [kind u8] [depth varint] [parent: 00 | 01 ContainerID record] [state]
//   map:   varint n, n x (key, record value)      live entries, ascending keys
//          varint d, d x key                      deleted keys, ascending
//          varint P, P x u64 LE                   peers of the winning writes
//          per key (live and deleted, ascending): varint peer index, varint Lamport
//   list:  varint n, n x record value; varint P, P x u64 LE peers;
//          column container: peer index, counter, Lamport - counter (DeltaRle)
//   text:  string; varint P, P x u64 LE peers;
//          varint 3; varint 4, 4 x column (peer index, counter, Lamport - counter, len: DeltaRle)
//          varint k, k x style key; varint m, m x (varint 3, varint key index, record value, u8)
//          span len: >0 a run of text, 0 a style start (next mark), -1 a style end
//   counter: f64 LE; other kinds: empty
#include "encoding/snapshot.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "doc/doc_inner.h"
#include "encoding/snapshot_cache.h"
#include "encoding/value_codec.h"
#include "zuvo/columnar/columnar.h"
#include "zuvo/common/second_thread.h"
#include "zuvo/kv/sstable.h"

namespace zuvo::encoding {

using internal::Change;
using internal::DocInner;
using internal::Op;

namespace {

void put_u32_le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class PeerTable {
 public:
  uint32_t reg(PeerID p) {
    auto [it, fresh] = idx_.try_emplace(p, static_cast<uint32_t>(peers_.size()));
    if (fresh) peers_.push_back(p);
    return it->second;
  }
  void write(Bytes& out) const {
    write_varint(out, peers_.size());
    for (PeerID p : peers_) write_u64_le(out, p);
  }

 private:
  std::vector<PeerID> peers_;
  std::unordered_map<PeerID, uint32_t> idx_;
};

Result<void, ZuvoError> read_peer_table(ByteReader& r, std::vector<PeerID>& peers) {
  auto n = r.read_varint();
  if (!n || *n > r.remaining() / 8) return ZuvoError::DecodeDataCorruptionError();
  peers.clear();
  peers.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) peers.push_back(*r.read_u64_le());
  return {};
}

Result<std::vector<PeerID>, ZuvoError> read_peer_table(ByteReader& r) {
  std::vector<PeerID> peers;
  ZUVO_TRY(read_peer_table(r, peers));
  return peers;
}

void encode_map_state(Bytes& out, const internal::MapState& m) {
  size_t live = 0;
  for (const auto& [k, e] : m.entries) live += e.value ? 1 : 0;
  write_varint(out, live);
  for (const auto& [k, e] : m.entries) {
    if (!e.value) continue;
    write_byte_string(out, k.view());
    write_record_value(out, *e.value);
  }
  write_varint(out, m.entries.size() - live);
  for (const auto& [k, e] : m.entries)
    if (!e.value) write_byte_string(out, k.view());
  PeerTable peers;
  for (const auto& [k, e] : m.entries) peers.reg(e.idlp.peer);
  peers.write(out);
  for (const auto& [k, e] : m.entries) {
    write_varint(out, peers.reg(e.idlp.peer));
    write_varint(out, e.idlp.lamport);
  }
}

void encode_list_state(Bytes& out, const internal::ListState& l) {
  write_varint(out, l.len());
  PeerTable peers;
  DeltaRleEncoder<uint32_t> c_peer;
  DeltaRleEncoder<int32_t> c_ctr, c_lp;
  l.tree.for_each([&](const internal::ListElem& e) {
    write_record_value(out, e.value);
    c_peer.append(peers.reg(e.id.peer));
    c_ctr.append(e.id.counter);
    c_lp.append(static_cast<int32_t>(static_cast<int64_t>(e.id.lamport) - e.id.counter));
  });
  peers.write(out);
  Bytes a = c_peer.finish(), b = c_ctr.finish(), c = c_lp.finish();
  encode_columns(out, {ByteView(a), ByteView(b), ByteView(c)});
}

void encode_text_state(Bytes& out, const internal::TextState& t) {
  std::string text;
  text.reserve(t.len_utf8());
  PeerTable peers;
  DeltaRleEncoder<uint32_t> c_peer;
  DeltaRleEncoder<int32_t> c_ctr, c_lp, c_len;
  std::vector<std::string> keys;
  std::unordered_map<std::string, uint32_t> key_idx;
  Bytes marks;
  uint64_t n_marks = 0;
  // A run continues while the ids do; the engine may hold one run as several elements.
  std::optional<IdFull> run_id;
  int64_t run_len = 0;
  auto flush_run = [&]() {
    if (!run_id) return;
    c_peer.append(peers.reg(run_id->peer));
    c_ctr.append(run_id->counter);
    c_lp.append(static_cast<int32_t>(static_cast<int64_t>(run_id->lamport) - run_id->counter));
    c_len.append(static_cast<int32_t>(run_len));
    run_id.reset();
    run_len = 0;
  };
  t.tree().for_each([&](const internal::TextElem& e) {
    if (!e.is_anchor()) {
      text += e.text;
      if (run_id && run_id->peer == e.id.peer &&
          static_cast<int64_t>(run_id->counter) + run_len == e.id.counter &&
          static_cast<int64_t>(run_id->lamport) + run_len == e.id.lamport) {
        run_len += e.unicode;
        return;
      }
      flush_run();
      run_id = e.id;
      run_len = e.unicode;
      return;
    }
    flush_run();
    const internal::StyleRec& s = t.styles()[e.anchor];
    int32_t lp_minus_ctr = static_cast<int32_t>(static_cast<int64_t>(s.id.lamport) - s.id.counter);
    c_peer.append(peers.reg(s.id.peer));
    if (e.is_end) {
      c_ctr.append(s.id.counter + 1);
      c_lp.append(lp_minus_ctr);
      c_len.append(-1);
      return;
    }
    c_ctr.append(s.id.counter);
    c_lp.append(lp_minus_ctr);
    c_len.append(0);
    std::string key(s.key.view());
    auto [it, fresh] = key_idx.try_emplace(key, static_cast<uint32_t>(keys.size()));
    if (fresh) keys.push_back(key);
    write_varint(marks, 3);
    write_varint(marks, it->second);
    write_record_value(marks, s.value);
    marks.push_back(s.info);
    ++n_marks;
  });
  flush_run();
  write_byte_string(out, std::string_view(text));
  peers.write(out);
  write_varint(out, 3);
  write_varint(out, 4);
  Bytes cp = c_peer.finish(), cc = c_ctr.finish(), cl = c_lp.finish(), cn = c_len.finish();
  for (const Bytes* col : {&cp, &cc, &cl, &cn}) write_byte_string(out, ByteView(*col));
  write_varint(out, keys.size());
  for (const std::string& k : keys) write_byte_string(out, std::string_view(k));
  write_varint(out, n_marks);
  write_bytes(out, marks);
}

// Changes of `store` that `have` lacks, cut to their unknown tails, as one batch.
internal::ImportBatch collect_new_changes(const ChangeStore& store, std::vector<Change> changes,
                                          const VersionVector& have) {
  internal::ImportBatch batch;
  std::unordered_map<uint32_t, uint32_t> table;
  std::vector<Change> kept;
  for (Change& c : changes) {
    Counter end = have.get(c.id.peer);
    if (c.ctr_end() <= end) continue;
    if (c.id.counter < end) c = c.slice(static_cast<uint32_t>(end - c.id.counter), c.atom_len());
    kept.push_back(std::move(c));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
  for (Change& c : kept) {
    for (Op& op : c.ops) {
      auto [it, fresh] = table.try_emplace(op.container, 0);
      if (fresh) {
        it->second = static_cast<uint32_t>(batch.containers.size());
        batch.containers.push_back(store.containers().at(op.container));
      }
      op.container = it->second;
    }
    batch.changes.push_back(std::move(c));
  }
  return batch;
}

Result<ImportStatus, ZuvoError> import_store(ZuvoDoc& doc, ChangeStore& store) {
  ZUVO_ASSIGN_OR_RETURN(std::vector<Change> changes, store.take_all_changes());
  doc.commit();
  return doc.inner()->import_batch(collect_new_changes(store, std::move(changes), doc.oplog_vv()));
}

ChangeStore store_of(const ZuvoDoc& doc, const VersionVector& from, bool split) {
  ChangeStore store;
  store.insert_batch(doc.export_changes(from), split);
  return store;
}

}  // namespace

Bytes encode_updates(const ZuvoDoc& doc, const VersionVector& from) {
  ChangeStore store = store_of(doc, from, false);
  Bytes out;
  (void)store.visit_block_bytes([&](const Bytes& b) {
    write_varint(out, b.size());
    write_bytes(out, b);
  });
  return out;
}

Result<std::vector<BlockChanges>, ZuvoError> decode_updates(ByteView body) {
  std::vector<BlockChanges> blocks;
  ByteReader r(body);
  while (!r.at_end()) {
    auto len = r.read_varint();
    if (!len) return ZuvoError::DecodeError("decode_updates: invalid block length");
    size_t pos = r.position();
    if (*len > std::numeric_limits<size_t>::max() - pos)
      return ZuvoError::DecodeError("decode_updates: block length overflow");
    if (*len > r.remaining())
      return ZuvoError::DecodeError("decode_updates: truncated block payload");
    auto bytes = r.read_bytes(*len);
    ZUVO_ASSIGN_OR_RETURN(BlockChanges b, decode_block(*bytes));
    blocks.push_back(std::move(b));
  }
  return blocks;
}

Result<ImportStatus, ZuvoError> import_block_changes(ZuvoDoc& doc,
                                                     std::vector<BlockChanges> blocks) {
  ChangeStore store;
  std::vector<Change> changes;
  for (BlockChanges& b : blocks) {
    std::vector<uint32_t> map;
    for (const ContainerID& id : b.containers) map.push_back(store.containers().reg(id));
    for (Change& c : b.changes) {
      for (Op& op : c.ops) op.container = map[op.container];
      changes.push_back(std::move(c));
    }
  }
  doc.commit();
  internal::ImportBatch batch = collect_new_changes(store, std::move(changes), doc.oplog_vv());
  batch.text_checked = true;  // decode_block checked every text it read
  return doc.inner()->import_batch(std::move(batch));
}

EncodedEntry encode_container_entry(DocInner& d, uint32_t idx, const ContainerID& id,
                                    uint64_t depth, const std::optional<ContainerID>& parent) {
  EncodedEntry out;
  Bytes& entry = out.entry;
  internal::ContainerStateBox& box = d.state(idx);
  entry.push_back(id.container_type().code());
  write_varint(entry, depth);
  if (parent) {
    entry.push_back(1);
    write_container_id_record(entry, *parent);
  } else {
    entry.push_back(0);
  }
  auto child = [&](const ZuvoValue& val) {
    if (const ContainerID* cid = val.as_container())
      if (d.find_container(*cid)) out.children.push_back(*cid);
  };
  if (box.map) {
    encode_map_state(entry, *box.map);
    for (const auto& [k, e] : box.map->entries)
      if (e.value) child(*e.value);
  } else if (box.list) {
    encode_list_state(entry, *box.list);
    box.list->tree.for_each([&](const internal::ListElem& e) { child(e.value); });
  } else if (box.text) {
    encode_text_state(entry, *box.text);
  } else if (id.container_type().kind() == ContainerKind::Counter) {
    write_u64_le(entry, 0);
  }
  return out;
}

namespace {

SnapshotCache::Sections cached_sections(const ZuvoDoc& doc) {
  DocInner& inner = *doc.inner();
  std::lock_guard<std::mutex> lock(inner.export_cache_mu);
  auto sections = SnapshotCache::of(inner).encode(inner);
  if (!sections) {
    // Stored bytes the cache holds could not be read back: encode everything anew.
    inner.export_cache.reset();
    sections = SnapshotCache::of(inner).encode(inner);
  }
  if (!sections) {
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

SnapshotBodyPieces snapshot_body_pieces(const ZuvoDoc& doc) {
  SnapshotCache::Sections cached = cached_sections(doc);
  SnapshotBodyPieces out;
  auto prefixes = std::make_shared<Bytes>();
  const size_t oplog_size = size_of(cached.oplog);
  const size_t state_size = size_of(cached.state);
  put_u32_le(*prefixes, static_cast<uint32_t>(oplog_size));
  put_u32_le(*prefixes, static_cast<uint32_t>(state_size));
  put_u32_le(*prefixes, 0);  // no shallow-root state
  const ByteView lengths(*prefixes);
  out.keep_alive.push_back(std::move(prefixes));
  out.pieces.reserve(cached.oplog.size() + cached.state.size() + 3);
  auto add = [&](const kv::Segments& section, ByteView length) {
    out.pieces.push_back(length);
    for (const kv::Segment& s : section) {
      if (s.bytes.empty()) continue;
      out.pieces.push_back(s.bytes);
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

Result<SnapshotSectionViews, ZuvoError> parse_snapshot_views(ByteView body) {
  ByteReader r(body);
  auto section = [&](const char* bad_len) -> Result<ByteView, ZuvoError> {
    auto n = r.read_bytes(4);
    if (!n) return ZuvoError::DecodeError("decode_snapshot: unexpected end of snapshot bytes");
    uint32_t len =
        (*n)[0] | ((*n)[1] << 8) | ((*n)[2] << 16) | (static_cast<uint32_t>((*n)[3]) << 24);
    if (len > r.remaining()) return ZuvoError::DecodeError(bad_len);
    return *r.read_bytes(len);
  };
  SnapshotSectionViews s;
  ZUVO_ASSIGN_OR_RETURN(s.oplog, section("decode_snapshot: invalid oplog bytes length"));
  ZUVO_ASSIGN_OR_RETURN(ByteView state, section("decode_snapshot: invalid state bytes length"));
  ZUVO_ASSIGN_OR_RETURN(s.shallow, section("decode_snapshot: invalid shallow root bytes length"));
  if (!(state.size() == 1 && state[0] == 'E')) s.state = state;
  return s;
}

Result<SnapshotSections, ZuvoError> parse_snapshot_body(ByteView body) {
  ZUVO_ASSIGN_OR_RETURN(SnapshotSectionViews v, parse_snapshot_views(body));
  SnapshotSections s;
  s.oplog.assign(v.oplog.begin(), v.oplog.end());
  if (v.state) s.state = Bytes(v.state->begin(), v.state->end());
  s.shallow.assign(v.shallow.begin(), v.shallow.end());
  return s;
}

Result<ImportStatus, ZuvoError> merge_snapshot_oplog(ZuvoDoc& doc, ByteView body) {
  if (body.size() < 4) return ZuvoError::DecodeError("decode_oplog: missing length prefix");
  uint32_t n = body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<uint32_t>(body[3]) << 24);
  if (n > body.size() - 4) return ZuvoError::DecodeError("decode_oplog: invalid oplog length");
  ChangeStore store;
  ZUVO_TRY(store.import_all(body.subspan(4, n), ChangeStore::Keep::kChanges));
  return import_store(doc, store);
}

namespace {

ZuvoError corrupt() { return ZuvoError::DecodeDataCorruptionError(); }

Result<IdFull, ZuvoError> id_from_columns(const std::vector<PeerID>& peers, uint32_t peer_index,
                                          int32_t counter, int32_t lamport_minus_counter) {
  if (peer_index >= peers.size() || counter < 0) return corrupt();
  int64_t lamport = static_cast<int64_t>(counter) + lamport_minus_counter;
  if (lamport < 0 || lamport > UINT32_MAX) return corrupt();
  return IdFull(peers[peer_index], counter, static_cast<Lamport>(lamport));
}

// One state-table entry: the header, and either the value (to inspect) or the whole state (to
// load).
struct Entry {
  DecodedContainer head;
  std::unique_ptr<internal::ContainerStateBox> state;
};

// The first two parts of a map state: the live entries and the deleted keys, each in ascending
// key order.
// With `texts`, string values are left in the entry as EncodedMapScratch::texts describes.
Result<void, ZuvoError> read_map_keys(
    ByteReader& r, std::vector<std::pair<std::string_view, ZuvoValue>>& live,
    std::vector<std::string_view>& dead,
    std::vector<std::optional<std::string_view>>* texts = nullptr) {
  constexpr uint8_t kStringTag = 4;  // a value record's tag for a string, as one byte
  auto n = r.read_varint();
  if (!n || *n > r.remaining() / 2) return ZuvoError::DecodeError("Decode map value failed");
  live.clear();
  live.reserve(*n);
  if (texts) {
    texts->clear();
    texts->reserve(*n);
  }
  for (uint64_t i = 0; i < *n; ++i) {
    auto k = read_utf8_string(r);
    if (!k) return ZuvoError::DecodeError("Decode map value failed");
    std::optional<std::string_view> text;
    if (texts && !r.at_end() && r.rest()[0] == kStringTag) {
      (void)r.read_u8();
      auto t = read_utf8_string(r);
      if (!t) return ZuvoError::DecodeError("Decode map value failed");
      text = *t;
    }
    ZuvoValue value;
    if (!text) {
      auto v = read_record_value(r);
      if (!v) return ZuvoError::DecodeError("Decode map value failed");
      value = std::move(*v);
    }
    if (!live.empty() && !(live.back().first < *k)) return corrupt();
    live.emplace_back(*k, std::move(value));
    if (texts) texts->push_back(text);
  }
  auto d = r.read_varint();
  if (!d || *d > r.remaining())
    return ZuvoError::DecodeError("Decode map keys_with_none_value failed");
  dead.clear();
  dead.reserve(*d);
  for (uint64_t i = 0; i < *d; ++i) {
    auto k = read_utf8_string(r);
    if (!k) return ZuvoError::DecodeError("Decode map keys_with_none_value failed");
    if (!dead.empty() && !(dead.back() < *k)) return corrupt();
    dead.push_back(*k);
  }
  return {};
}

Result<void, ZuvoError> decode_map_state(ByteReader& r, bool full, Entry& out) {
  std::vector<std::pair<std::string_view, ZuvoValue>> live;
  std::vector<std::string_view> dead;
  ZUVO_TRY(read_map_keys(r, live, dead));
  ZUVO_ASSIGN_OR_RETURN(std::vector<PeerID> peers, read_peer_table(r));
  internal::MapState state;
  ZuvoMapValue value;
  // The last writers follow every key, live or deleted, in ascending order.
  size_t li = 0, di = 0;
  while (li < live.size() || di < dead.size()) {
    bool take_live = di == dead.size() || (li < live.size() && live[li].first < dead[di]);
    if (li < live.size() && di < dead.size() && live[li].first == dead[di]) return corrupt();
    auto p = r.read_varint();
    auto l = r.read_varint_u32();
    if (!p || !l || *p >= peers.size()) return corrupt();
    std::string_view key = take_live ? live[li].first : dead[di];
    std::optional<ZuvoValue> v;
    if (take_live)
      v = std::move(live[li++].second);
    else
      ++di;
    if (full) {
      state.entries.emplace_hint(state.entries.end(), InternalString(key),
                                 internal::MapEntry{std::move(v), IdLp(peers[*p], *l)});
    } else if (v) {
      value.insert_or_assign(std::string(key), std::move(*v));
    }
  }
  if (!r.at_end()) return corrupt();
  if (full)
    out.state->map = std::make_unique<internal::MapState>(std::move(state));
  else
    out.head.value = ZuvoValue(std::move(value));
  return {};
}

Result<void, ZuvoError> decode_list_state(ByteReader& r, bool full, Entry& out) {
  auto n = r.read_varint();
  if (!n || *n > r.remaining()) return ZuvoError::DecodeError("Decode list value failed");
  ZuvoListValue values;
  values.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) {
    auto v = read_record_value(r);
    if (!v) return ZuvoError::DecodeError("Decode list value failed");
    values.push_back(std::move(*v));
  }
  ZUVO_ASSIGN_OR_RETURN(std::vector<PeerID> peers, read_peer_table(r));
  auto cols = decode_columns(r.rest(), 3);
  if (!cols) return corrupt();
  auto pi = DeltaRleDecoder<uint32_t>((*cols)[0]).decode_n(*n);
  auto ct = DeltaRleDecoder<int32_t>((*cols)[1]).decode_n(*n);
  auto lp = DeltaRleDecoder<int32_t>((*cols)[2]).decode_n(*n);
  if (!pi || !ct || !lp) return corrupt();
  std::vector<internal::ListElem> elems;
  elems.reserve(full ? values.size() : 0);
  for (size_t i = 0; i < values.size(); ++i) {
    ZUVO_ASSIGN_OR_RETURN(IdFull id, id_from_columns(peers, (*pi)[i], (*ct)[i], (*lp)[i]));
    if (full) elems.push_back(internal::ListElem{std::move(values[i]), id});
  }
  if (full) {
    out.state->list = std::make_unique<internal::ListState>();
    out.state->list->tree.assign(std::move(elems));
  } else {
    out.head.value = ZuvoValue(std::move(values));
  }
  return {};
}

struct Mark {
  uint64_t key;
  ZuvoValue value;
  uint8_t info;
};

Result<void, ZuvoError> decode_text_state(ByteReader& r, bool full, size_t entry_size, Entry& out) {
  auto text = read_utf8_string(r);
  if (!text) return corrupt();
  ZUVO_ASSIGN_OR_RETURN(std::vector<PeerID> peers, read_peer_table(r));
  auto parts = r.read_varint();
  auto ncols = r.read_varint();
  if (!parts || *parts != 3 || !ncols || *ncols < 4 || *ncols > r.remaining()) return corrupt();
  std::vector<ByteView> cols;
  for (uint64_t i = 0; i < *ncols; ++i) {
    auto c = r.read_byte_string();
    if (!c) return corrupt();
    cols.push_back(*c);
  }
  const size_t max_spans = 8 * entry_size + 8;
  auto pi = decode_delta_rle<uint32_t>(cols[0], max_spans);
  auto ct = decode_delta_rle<int32_t>(cols[1], max_spans);
  auto lp = decode_delta_rle<int32_t>(cols[2], max_spans);
  auto ln = decode_delta_rle<int32_t>(cols[3], max_spans);
  if (!pi || !ct || !lp || !ln) return corrupt();
  const size_t spans = pi->size();
  if (ct->size() != spans || lp->size() != spans || ln->size() != spans) return corrupt();
  auto nkeys = r.read_varint();
  if (!nkeys || *nkeys > r.remaining()) return corrupt();
  std::vector<std::string_view> keys;
  for (uint64_t i = 0; i < *nkeys; ++i) {
    auto k = read_utf8_string(r);
    if (!k) return corrupt();
    keys.push_back(*k);
  }
  auto nmarks = r.read_varint();
  if (!nmarks || *nmarks > r.remaining()) return corrupt();
  std::vector<Mark> marks;
  for (uint64_t i = 0; i < *nmarks; ++i) {
    auto three = r.read_varint();
    auto k = r.read_varint();
    if (!three || *three != 3 || !k || *k >= keys.size()) return corrupt();
    ZUVO_ASSIGN_OR_RETURN(ZuvoValue v, read_record_value(r));
    auto info = r.read_u8();
    if (!info) return corrupt();
    marks.push_back({*k, std::move(v), *info});
  }
  if (!r.at_end()) return corrupt();
  uint64_t chars = 0, starts = 0;
  for (size_t i = 0; i < spans; ++i) {
    int32_t l = (*ln)[i];
    if (l > 0)
      chars += static_cast<uint64_t>(l);
    else if (l == 0)
      ++starts;
    else if (l != -1)
      return corrupt();
  }
  const std::string_view s = *text;
  if (chars != internal::utf8_scalar_count(s) || starts != marks.size()) return corrupt();
  if (!full) {
    out.head.value = ZuvoValue(std::string(s));
    for (size_t i = 0; i < spans; ++i) {
      ZUVO_TRY(id_from_columns(peers, (*pi)[i], (*ct)[i], (*lp)[i]));
    }
    return {};
  }

  std::vector<internal::TextElem> elems;
  elems.reserve(spans);
  std::vector<internal::StyleRec> styles;
  styles.reserve(marks.size());
  // Open styles by the id their end must carry.
  std::unordered_map<ID, uint32_t, IdHash> open;
  size_t pos = 0;
  for (size_t i = 0; i < spans; ++i) {
    ZUVO_ASSIGN_OR_RETURN(IdFull id, id_from_columns(peers, (*pi)[i], (*ct)[i], (*lp)[i]));
    int32_t len = (*ln)[i];
    internal::TextElem el;
    el.id = id;
    if (len > 0) {
      if (static_cast<int64_t>(id.counter) + len > INT32_MAX ||
          static_cast<uint64_t>(id.lamport) + static_cast<uint32_t>(len) > UINT32_MAX)
        return corrupt();
      // The string is valid UTF-8 holding exactly `chars` scalars, so the walk stays inside.
      size_t start = pos;
      uint32_t utf16 = 0;
      for (int32_t k = 0; k < len; ++k) {
        unsigned char b = static_cast<unsigned char>(s[pos]);
        size_t w = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        utf16 += w == 4 ? 2 : 1;
        pos += w;
      }
      el.text.assign(s.substr(start, pos - start));
      el.unicode = static_cast<uint32_t>(len);
      el.utf16 = utf16;
    } else if (len == 0) {
      Mark& m = marks[styles.size()];
      uint32_t idx = static_cast<uint32_t>(styles.size());
      styles.push_back(
          internal::StyleRec{id, InternalString(keys[m.key]), std::move(m.value), m.info});
      if (id.counter == INT32_MAX || !open.emplace(ID(id.peer, id.counter + 1), idx).second)
        return corrupt();
      el.anchor = static_cast<int32_t>(idx);
    } else {
      auto it = open.find(id.id());
      if (it == open.end() || styles[it->second].id.lamport + 1 != id.lamport) return corrupt();
      el.anchor = static_cast<int32_t>(it->second);
      el.is_end = true;
      open.erase(it);
    }
    elems.push_back(std::move(el));
  }
  out.state->text = std::make_unique<internal::TextState>();
  auto assigned = out.state->text->assign(std::move(elems), std::move(styles));
  if (!assigned) return corrupt();
  return {};
}

}  // namespace

// The header of container `id`'s entry (kind, depth and parent) from `r`, checked: the kind must
// be the id's, a root has no parent and depth 1, any other container a parent and a depth of
// at least 1.
Result<void, ZuvoError> read_entry_head(ByteReader& r, const ContainerID& id, ContainerType& kind,
                                        uint64_t& depth, std::optional<ContainerID>& parent) {
  auto kind_code = r.read_u8();
  auto d = r.read_varint();
  auto has_parent = r.read_option_flag();
  if (!kind_code || !d || !has_parent) return corrupt();
  kind = ContainerType::from_code(*kind_code);
  if (kind != id.container_type()) return corrupt();
  depth = *d;
  if (*has_parent) {
    ZUVO_ASSIGN_OR_RETURN(ContainerID p, read_container_id_record(r));
    parent = std::move(p);
  }
  if (id.is_root() != !parent || (id.is_root() && depth != 1) || depth == 0) return corrupt();
  return {};
}

namespace {

// The entry of container `id`: its header always, its state when `full`.
Result<Entry, ZuvoError> decode_entry_value(const ContainerID& id, ByteView value, bool full) {
  Entry out;
  DecodedContainer& head = out.head;
  head.id = id;
  ByteReader r(value);
  ZUVO_TRY(read_entry_head(r, id, head.kind, head.depth, head.parent));
  if (full) out.state = std::make_unique<internal::ContainerStateBox>();
  switch (head.kind.kind()) {
    case ContainerKind::Map:
      ZUVO_TRY(decode_map_state(r, full, out));
      break;
    case ContainerKind::List:
      ZUVO_TRY(decode_list_state(r, full, out));
      break;
    case ContainerKind::Text:
      ZUVO_TRY(decode_text_state(r, full, value.size(), out));
      break;
    default:
      break;
  }
  return out;
}

Result<Entry, ZuvoError> decode_entry(ByteView key, ByteView value, bool full) {
  ZUVO_ASSIGN_OR_RETURN(ContainerID id, ContainerID::from_bytes(key));
  return decode_entry_value(id, value, full);
}

// Every entry of a state table; `frontiers` receives the table's own "fr" when present.
Result<std::vector<Entry>, ZuvoError> decode_entries(ByteView table, bool full,
                                                     std::optional<Frontiers>* frontiers) {
  kv::MemKvStore st;
  ZUVO_TRY(st.import_all(table));
  std::vector<Entry> out;
  auto it = st.scan(kv::Bound::unbounded(), kv::Bound::unbounded());
  for (;;) {
    auto e = it.next();
    if (!e) return e.error();
    if (!*e) break;
    const kv::KvEntry& entry = **e;
    if (entry.key == kv::to_bytes(std::string_view("fr"))) {
      auto f = read_frontiers(ByteView(entry.value));
      if (!f) return ZuvoError::DecodeError("Decode Frontiers error");
      if (frontiers) *frontiers = std::move(*f);
      continue;
    }
    ZUVO_ASSIGN_OR_RETURN(Entry c, decode_entry(ByteView(entry.key), ByteView(entry.value), full));
    out.push_back(std::move(c));
  }
  return out;
}

// Checks the ids of loaded states against the history: every element must be an insertion
// (or style anchor) of its own container in the log, with the log's Lamport. What replaying
// would find out only by rebuilding everything is not checked.
class StateChecker {
 public:
  // Lamports are causal in a loaded history, so the frontiers hold the greatest.
  StateChecker(const DocInner& doc, internal::StateCheckMemo& memo)
      : doc_(doc), log_(doc.log_for_state_check()), memo_(memo) {
    if (!memo_.next_lamport) memo_.next_lamport = log_.next_lamport();
    next_lamport_ = *memo_.next_lamport;
  }

  // Every id a state holds must be one the history made, with the Lamport the history gave it,
  // and every container it holds must be one that the history created under it (so states
  // cannot make containers hold each other). Only ids, Lamports and creations are compared,
  // which the load gathered and the block headers answer, without decoding operations.
  bool check(const internal::ContainerStateBox& box, uint32_t container) {
    if (box.map) {
      for (const auto& [k, e] : box.map->entries)
        if (!check_map_entry(e.idlp, e.value ? &*e.value : nullptr, container)) return false;
      return true;
    }
    bool ok = true;
    if (box.list) {
      box.list->tree.for_each([&](const internal::ListElem& e) {
        if (!ok) return;
        const ContainerID* cid = e.value.as_container();
        if (cid && (cid->is_root() || cid->peer() != e.id.peer || cid->counter() != e.id.counter ||
                    !held_by(*cid, container)))
          ok = false;
        else
          ok = fits(e.id, 1);
      });
      return ok;
    }
    if (box.text) {
      const auto& styles = box.text->styles();
      box.text->tree().for_each([&](const internal::TextElem& e) {
        if (!ok) return;
        if (!e.is_anchor())
          ok = fits(e.id, e.unicode);
        else if (!e.is_end)
          ok = fits(styles[e.anchor].id, 1);
        else
          ok = fits(e.id, 1);
      });
      return ok;
    }
    return true;
  }

  // One key of a map: its last write (`value` null for a deletion).
  bool check_map_entry(IdLp idlp, const ZuvoValue* value, uint32_t container) {
    if (log_.vv().get(idlp.peer) <= 0 || idlp.lamport >= next_lamport_) return false;
    const ContainerID* cid = value ? value->as_container() : nullptr;
    if (!cid) return true;
    if (cid->is_root() || cid->peer() != idlp.peer) return false;
    return fits(IdFull(cid->peer(), cid->counter(), idlp.lamport), 1) && held_by(*cid, container);
  }

 private:
  bool fits(IdFull id, uint32_t len) {
    if (id.counter < 0 || static_cast<int64_t>(id.counter) + len > log_.vv().get(id.peer))
      return false;
    // The ids of one state mostly come from a few changes: keep the block found last.
    const internal::ChangesBlock*& block = memo_.block;
    if (!block || memo_.block_peer != id.peer || id.counter < block->ctr_start() ||
        id.counter >= block->ctr_end()) {
      block = log_.block_holding(id.id());
      memo_.block_peer = id.peer;
      if (!block) return false;
    }
    return log_.lamport_in(*block, id.id()) == id.lamport;
  }
  bool held_by(const ContainerID& child, uint32_t container) const {
    return doc_.history_created_under(child, container);
  }

  const DocInner& doc_;
  const internal::OpLog& log_;
  internal::StateCheckMemo& memo_;
  Lamport next_lamport_ = 0;
};

// A state-table entry with only its header read (where the container sits); its value is a
// stretch of the copy of the entries the load keeps. Kept small: a large workspace has hundreds
// of thousands.
struct LazyEntry {
  ContainerID id;
  std::optional<ContainerID> parent;
  uint64_t depth = 0;
  size_t value_offset = 0;
  size_t value_size = 0;
};

// Room for what read_entry_heads gathers from a table of `table_size` bytes. Made by the thread
// that loads (a thread of its own would take the room from an allocator arena of its own,
// which the loading thread's heap is not shared with).
struct EntryHeadRoom {
  explicit EntryHeadRoom(size_t table_size) {
    // Values are about twice the compressed table; pages not written to are never touched.
    values->reserve(2 * table_size);
    // A generous guess of the entry count (an entry takes tens of bytes in the compressed
    // table): pages of the reserve that are never written are never touched, where growing
    // would copy every entry.
    heads.reserve(table_size / 16);
  }
  std::shared_ptr<Bytes> values = std::make_shared<Bytes>();
  std::vector<LazyEntry> heads;
};

// The headers of every entry of a state table, in key order, gathered into `room`. `values`
// receives the buffer holding every entry's value, about half the size of the decompressed table
// (keys and block layout are left out), and `owner` what keeps it alive. `frontiers` receives
// the table's own "fr" when present.
Result<std::vector<LazyEntry>, ZuvoError> read_entry_heads(const kv::Segment& table,
                                                           EntryHeadRoom room,
                                                           std::optional<Frontiers>* frontiers,
                                                           ByteView* values_out,
                                                           std::shared_ptr<const void>* owner) {
  ZUVO_ASSIGN_OR_RETURN(std::shared_ptr<const kv::SsTable> sst,
                        kv::SsTable::import_all(table, /*check_checksum=*/false));
  std::shared_ptr<Bytes> values = std::move(room.values);
  std::vector<LazyEntry> out = std::move(room.heads);
  const ByteView fr_key = kv::as_bytes("fr");
  Bytes key;
  for (size_t b = 0; b < sst->block_count(); ++b) {
    ZUVO_ASSIGN_OR_RETURN(
        std::shared_ptr<const kv::Block> block,
        kv::Block::decode(sst->stored_block_owner(b), sst->stored_block(b), sst->block_meta(b)));
    for (size_t i = 0; i < block->len(); ++i) {
      const ByteView value = block->value_at(i);
      if (value.empty()) continue;  // a removed key
      block->key_into(i, key);
      if (std::ranges::equal(ByteView(key), fr_key)) {
        auto f = read_frontiers(value);
        if (!f) return ZuvoError::DecodeError("Decode Frontiers error");
        *frontiers = std::move(*f);
        continue;
      }
      ZUVO_ASSIGN_OR_RETURN(ContainerID id, ContainerID::from_bytes(ByteView(key)));
      LazyEntry& e = out.emplace_back();
      ByteReader r(value);
      ContainerType kind;
      ZUVO_TRY(read_entry_head(r, id, kind, e.depth, e.parent));
      e.id = std::move(id);
      e.value_offset = values->size();
      e.value_size = value.size();
      values->insert(values->end(), value.begin(), value.end());
    }
  }
  *values_out = ByteView(*values);
  *owner = std::move(values);
  return out;
}

// Decodes a block of the loaded history again when one of its changes is needed.
Result<std::vector<Change>, ZuvoError> decode_history_block(const DocInner& doc,
                                                            std::span<const uint8_t> bytes) {
  ZUVO_ASSIGN_OR_RETURN(BlockChanges b, decode_block(ByteView(bytes)));
  std::vector<uint32_t> map;
  map.reserve(b.containers.size());
  for (const ContainerID& id : b.containers) {
    auto idx = doc.find_container(id);
    if (!idx) return corrupt();
    map.push_back(*idx);
  }
  for (Change& c : b.changes)
    for (internal::Op& op : c.ops) op.container = map[op.container];
  return std::move(b.changes);
}

// Decodes a loaded container's entry on its first use and checks it against the history.
Result<std::unique_ptr<internal::ContainerStateBox>, ZuvoError> decode_loaded_state(
    DocInner& doc, uint32_t container, ByteView value) {
  ZUVO_ASSIGN_OR_RETURN(Entry e, decode_entry_value(doc.container_id(container), value, true));
  internal::StateCheckMemo memo;
  StateChecker checker(doc, memo);
  if (!checker.check(*e.state, container)) return corrupt();
  return std::move(e.state);
}

// The live entries of a loaded map's entry, read and checked as `decode_map_state` and
// `StateChecker` do, without building the map's state.
Result<void, ZuvoError> read_loaded_map(const DocInner& doc, uint32_t container, ByteView value,
                                        internal::EncodedMapScratch& scratch) {
  ByteReader r(value);
  // The header was checked when the table was loaded.
  auto kind = r.read_u8();
  auto depth = r.read_varint();
  auto has_parent = r.read_option_flag();
  if (!kind || !depth || !has_parent) return corrupt();
  if (*has_parent) ZUVO_TRY(read_container_id_record(r));
  internal::EncodedMapEntries& live = scratch.live;
  std::vector<std::string_view>& dead = scratch.dead;
  std::vector<PeerID>& peers = scratch.peers;
  ZUVO_TRY(read_map_keys(r, live, dead, scratch.strings_as_views ? &scratch.texts : nullptr));
  ZUVO_TRY(read_peer_table(r, peers));
  StateChecker checker(doc, scratch.memo);
  size_t li = 0, di = 0;
  while (li < live.size() || di < dead.size()) {
    if (li < live.size() && di < dead.size() && live[li].first == dead[di]) return corrupt();
    bool take_live = di == dead.size() || (li < live.size() && live[li].first < dead[di]);
    auto p = r.read_varint();
    auto l = r.read_varint_u32();
    if (!p || !l || *p >= peers.size()) return corrupt();
    const ZuvoValue* v = take_live ? &live[li++].second : (++di, nullptr);
    if (!checker.check_map_entry(IdLp(peers[*p], *l), v, container)) return corrupt();
  }
  if (!r.at_end()) return corrupt();
  return {};
}

}  // namespace

Result<void, ZuvoError> decode_snapshot_inner(ZuvoDoc& doc, const SnapshotSections& s) {
  SnapshotSectionViews v{ByteView(s.oplog), std::nullopt, ByteView(s.shallow), nullptr};
  if (s.state) v.state = ByteView(*s.state);
  return decode_snapshot_inner(doc, v);
}

// State tables from this size on have their entries read beside the history, and histories
// from this size on are checked by two threads.
constexpr size_t kParallelHeadsMin = 256 * 1024;
constexpr size_t kParallelHistoryMin = 256 * 1024;
// Bytes of stored history per container it names, in histories that make many small
// containers (pages of blocks); histories of a few long texts name far fewer, so the room made
// from this guess is capped.
constexpr size_t kHistoryBytesPerContainer = 64;
constexpr size_t kMostContainersExpected = size_t{1} << 20;

Result<void, ZuvoError> decode_snapshot_inner(ZuvoDoc& doc, const SnapshotSectionViews& s) {
  if (!doc.oplog_frontiers().empty())
    return ZuvoError::DecodeError("decode_snapshot: oplog frontiers must be empty before import");
  if (doc.oplog_vv().size() != 0)
    return ZuvoError::DecodeError("decode_snapshot: cannot import snapshot into a non-empty doc");
  // The state table's entries, their headers only. A large table is read on a second thread
  // while this one checks the history; the two share nothing but the history's block checks
  // until both are done.
  std::vector<LazyEntry> entries;
  std::optional<Frontiers> state_frontiers;
  kv::Segment state_table;  // owned by the snapshot's buffer when it may be kept, else a copy
  std::shared_ptr<const void> entry_owner;
  ByteView entry_values;  // what entry_owner keeps: the entries' values
  Result<void, ZuvoError> heads_read;
  std::optional<EntryHeadRoom> heads_room;
  auto read_heads = [&] {
    auto r = read_entry_heads(state_table, std::move(*heads_room), &state_frontiers, &entry_values,
                              &entry_owner);
    if (r)
      entries = std::move(*r);
    else
      heads_read = r.error();
  };
  // A large load shares its work with a second thread, which reads those headers first when
  // the state table is large, then helps check the history's blocks.
  SharedJob crew;
  std::optional<SecondThread> helper;
  bool heads_here = false;
  if (s.state && !s.state->empty()) {
    if (s.owner) {
      state_table = {s.owner, *s.state};
    } else {
      state_table.owner = std::make_shared<const Bytes>(s.state->begin(), s.state->end());
      state_table.bytes = ByteView(*state_table.owner);
    }
    heads_room.emplace(state_table.bytes.size());
    heads_here = true;
  }
  const bool heads_there = heads_here && state_table.bytes.size() >= kParallelHeadsMin;
  if (heads_there || s.oplog.size() >= kParallelHistoryMin) {
    helper.emplace([&, heads_there] {
      if (heads_there) read_heads();
      crew.join();
    });
    // No thread to be had: everything is done here.
    if (helper->started() && heads_there) heads_here = false;
  }
  if (heads_here) read_heads();
  ChangeStore store;
  internal::OpLog log;
  std::vector<bool> touched;                      // by store container index
  std::vector<internal::SnapshotChild> children;  // parents by store container index
  {
    // Room for as many containers as a history of this size usually names: growing the table
    // a step at a time would copy it and rebuild its index at every step.
    const size_t expected =
        std::min(s.oplog.size() / kHistoryBytesPerContainer, kMostContainersExpected);
    store.containers().reserve(expected);
    touched.reserve(expected);
    children.reserve(expected);
  }
  ChangeStore::BlockVisitor visit = [&](const StoreBlock& b,
                                        const BlockOutline& o) -> Result<void, ZuvoError> {
    const BlockHeader& h = o.header;
    ZUVO_TRY(
        log.load_block({h.peer(), h.counters, h.lens, h.lamports, h.deps}, b.bytes, b.estimate));
    for (uint32_t c : o.op_containers) {
      if (c >= touched.size()) touched.resize(c + 1, false);
      touched[c] = true;
    }
    for (const BlockOutline::Child& c : o.children) {
      const bool listed = c.index != BlockOutline::Child::kNotNamed;
      children.push_back(
          {c.id, c.container, listed ? c.index : internal::SnapshotChild::kNotListed});
    }
    return {};
  };
  // The history is checked a block at a time and kept as the blocks' bytes. What the load needs
  // of the operations is gathered on the way: which containers they touch, and which containers
  // they create under which.
  auto load_history = [&]() -> Result<void, ZuvoError> {
    ZUVO_TRY(store.import_all(kv::Segment{s.owner, s.oplog}, ChangeStore::Keep::kBytes, &visit,
                              helper && helper->started() ? &crew : nullptr));
    // This engine keeps no shallow histories, so a shallow root has no start frontiers here.
    if (!s.shallow.empty())
      return ZuvoError::DecodeError("decode_snapshot: shallow root frontiers are missing");
    return log.finish_load(store.stored_vv(), store.stored_frontiers());
  };
  Result<void, ZuvoError> history_read = load_history();
  crew.close();  // lets the helper go if the history failed before its blocks were shared out
  if (helper) helper->join();
  // A damaged state table is reported first, as if it had been read first.
  ZUVO_TRY(heads_read);
  ZUVO_TRY(history_read);

  // The store's table gives every container its place in the list: first those the history
  // names, then those only the state table names.
  ContainerTable& table = store.containers();
  // Every entry's container and parent are looked up first. The containers not found, which
  // only the state table names, are then added in key order, and the parents not found are
  // looked up again.
  const size_t entry_count = entries.size();
  std::vector<std::optional<uint32_t>> found(entry_count), parent_index(entry_count);
  {
    const auto id_of = [&](size_t k) -> const ContainerID* { return &entries[k].id; };
    const auto parent_of = [&](size_t k) -> const ContainerID* {
      return entries[k].parent ? &*entries[k].parent : nullptr;
    };
    table.find_range(0, entry_count, id_of, found.data());
    table.find_range(0, entry_count, parent_of, parent_index.data());
  }
  std::vector<uint32_t> entry_index(entry_count);
  for (size_t k = 0; k < entry_count; ++k)
    entry_index[k] = found[k] ? *found[k] : table.reg(entries[k].id);
  found = {};
  for (size_t k = 0; k < entry_count; ++k)
    if (entries[k].parent && !parent_index[k]) parent_index[k] = table.find(*entries[k].parent);
  std::vector<internal::SnapshotContainer> list;
  list.reserve(table.size());
  for (const ContainerID& id : table.ids()) list.push_back({id, -1, 0, nullptr, {}, false});
  // One entry per container, and depths falling by one towards the root (so parent links cannot
  // loop).
  std::vector<int64_t> depth_of(list.size(), -1);
  for (size_t k = 0; k < entry_count; ++k) {
    int64_t& d = depth_of[entry_index[k]];
    if (d >= 0) return corrupt();
    d = static_cast<int64_t>(std::min<uint64_t>(entries[k].depth, INT64_MAX));
  }
  // A state table at another version than the history cannot be installed as it is: every
  // container is then rebuilt from the history.
  // States are decoded (and checked against the history) when first read.
  const bool use_states = !state_frontiers || *state_frontiers == log.frontiers();
  // Where each installed entry sits (by list index until the registry's are known), for the
  // next save to start from.
  using LoadedPlacement = SnapshotCache::LoadedPlacement;
  std::vector<LoadedPlacement> placed;
  if (use_states && state_table.owner) placed.resize(list.size());
  // Each entry's container is placed in one pass over the entries. Entries come in key order
  // and containers in the order the history named them, so the containers and parents a few
  // entries ahead are fetched early: most of the pass is otherwise spent waiting on memory.
  constexpr size_t kPlaceAhead = 8;
  for (size_t k = 0; k < entry_count; ++k) {
    if (k + kPlaceAhead < entry_count) {
      __builtin_prefetch(&list[entry_index[k + kPlaceAhead]], 1);
      if (!placed.empty()) __builtin_prefetch(&placed[entry_index[k + kPlaceAhead]], 1);
      if (const auto& p = parent_index[k + kPlaceAhead]) __builtin_prefetch(&depth_of[*p]);
    }
    const LazyEntry& e = entries[k];
    internal::SnapshotContainer& c = list[entry_index[k]];
    if (e.parent) {
      const std::optional<uint32_t> p = parent_index[k];
      if (!p || depth_of[*p] < 0 || depth_of[*p] + 1 != static_cast<int64_t>(e.depth))
        return corrupt();
      c.parent = *p;
    }
    c.depth = static_cast<uint32_t>(std::min<uint64_t>(e.depth, UINT32_MAX));
    if (!e.id.is_root() && !log.vv().includes_id(ID(e.id.peer(), e.id.counter()))) return corrupt();
    if (use_states) c.encoded = entry_values.subspan(e.value_offset, e.value_size);
    if (!placed.empty()) placed[entry_index[k]] = {e.depth, c.parent};
  }
  for (size_t i = 0; i < touched.size() && i < list.size(); ++i)
    list[i].from_history = touched[i] && list[i].encoded.data() == nullptr;
  entries = {};
  DocInner& inner = *doc.inner();
  std::vector<uint32_t> registry_index;
  ZUVO_TRY(inner.load_snapshot(std::move(list), std::move(children), std::move(log),
                               &decode_history_block,
                               {std::move(entry_owner), &decode_loaded_state, &read_loaded_map},
                               store.take_container_index(), &registry_index));
  if (!placed.empty()) {
    std::vector<LoadedPlacement> by_registry(inner.registry_size());
    for (size_t i = 0; i < placed.size(); ++i) {
      if (placed[i].parent == LoadedPlacement::kNotInTable) continue;
      const int64_t parent =
          placed[i].parent >= 0 ? static_cast<int64_t>(registry_index[placed[i].parent]) : -1;
      by_registry[registry_index[i]] = {placed[i].depth, parent};
    }
    placed = std::move(by_registry);
  }
  std::lock_guard<std::mutex> lock(inner.export_cache_mu);
  SnapshotCache::of(inner).seed(
      std::move(store), use_states ? std::move(state_table) : kv::Segment{}, std::move(placed));
  return {};
}

Result<DecodedContainer, ZuvoError> decode_container_entry(ByteView key, ByteView value) {
  ZUVO_ASSIGN_OR_RETURN(Entry e, decode_entry(key, value, false));
  return std::move(e.head);
}

Result<std::vector<DecodedContainer>, ZuvoError> decode_state_table(ByteView table) {
  ZUVO_ASSIGN_OR_RETURN(std::vector<Entry> entries, decode_entries(table, false, nullptr));
  std::vector<DecodedContainer> out;
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.head));
  return out;
}

}  // namespace zuvo::encoding
