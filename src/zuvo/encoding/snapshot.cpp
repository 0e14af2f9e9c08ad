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
#include "encoding/value_codec.h"
#include "zuvo/columnar/columnar.h"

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

Result<std::vector<PeerID>, ZuvoError> read_peer_table(ByteReader& r) {
  auto n = r.read_varint();
  if (!n || *n > r.remaining() / 8) return ZuvoError::DecodeDataCorruptionError();
  std::vector<PeerID> peers;
  peers.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) peers.push_back(*r.read_u64_le());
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

struct Visit {
  uint32_t idx;
  ContainerID id;
  uint64_t depth;
  std::optional<ContainerID> parent;
};

Bytes encode_state_table(DocInner& inner) {
  kv::MemKvStore table;
  inner.read([&](DocInner& d) {
    std::vector<Visit> queue;
    d.for_each_root([&](const ContainerID& id, uint32_t idx) {
      queue.push_back({idx, id, 1, std::nullopt});
    });
    std::unordered_set<uint32_t> seen;
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      Visit v = queue[qi];
      if (!seen.insert(v.idx).second) continue;
      internal::ContainerStateBox& box = d.state(v.idx);
      Bytes entry;
      entry.push_back(v.id.container_type().code());
      write_varint(entry, v.depth);
      if (v.parent) {
        entry.push_back(1);
        write_container_id_record(entry, *v.parent);
      } else {
        entry.push_back(0);
      }
      auto child = [&](const ZuvoValue& val) {
        if (const ContainerID* cid = val.as_container())
          if (auto ci = d.find_container(*cid)) queue.push_back({*ci, *cid, v.depth + 1, v.id});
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
      } else if (v.id.container_type().kind() == ContainerKind::Counter) {
        write_u64_le(entry, 0);
      }
      (void)table.set(ByteView(v.id.to_bytes()), ByteView(entry));
    }
    return 0;
  });
  auto bytes = table.export_all();
  return bytes ? std::move(*bytes) : Bytes();
}

// Changes of `store` that `have` lacks, cut to their unknown tails, as one batch.
ChangeBatch collect_new_changes(const ChangeStore& store, std::vector<Change> changes,
                                const VersionVector& have) {
  ChangeBatch batch;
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
    batch.changes.push_back(std::make_shared<const Change>(std::move(c)));
  }
  return batch;
}

Result<ImportStatus, ZuvoError> import_store(ZuvoDoc& doc, ChangeStore& store) {
  std::vector<Change> changes;
  ZUVO_TRY(store.visit_all_changes([&](const Change& c) { changes.push_back(c); }));
  doc.commit();
  return doc.import_changes(collect_new_changes(store, std::move(changes), doc.oplog_vv()));
}

ChangeStore store_of(const ZuvoDoc& doc, const VersionVector& from, bool split) {
  ChangeBatch batch = doc.export_changes(from);
  ChangeStore store;
  std::vector<uint32_t> map;
  for (const ContainerID& id : batch.containers) map.push_back(store.containers().reg(id));
  std::vector<const Change*> sorted;
  for (const auto& c : batch.changes) sorted.push_back(c.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Change* a, const Change* b) { return a->id < b->id; });
  for (const Change* c : sorted) {
    Change copy = *c;
    for (Op& op : copy.ops) op.container = map[op.container];
    store.insert_change(std::move(copy), split, false, 0);
  }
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
    if (*len > r.remaining()) return ZuvoError::DecodeError("decode_updates: truncated block payload");
    auto bytes = r.read_bytes(*len);
    ZUVO_ASSIGN_OR_RETURN(BlockChanges b, decode_block(*bytes));
    blocks.push_back(std::move(b));
  }
  return blocks;
}

Result<ImportStatus, ZuvoError> import_block_changes(ZuvoDoc& doc, std::vector<BlockChanges> blocks) {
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
  return doc.import_changes(collect_new_changes(store, std::move(changes), doc.oplog_vv()));
}

SnapshotSections encode_snapshot_inner(const ZuvoDoc& doc) {
  SnapshotSections s;
  ChangeStore store = store_of(doc, VersionVector(), true);
  auto oplog = store.encode_all(doc.oplog_vv(), doc.oplog_frontiers());
  s.oplog = oplog ? std::move(*oplog) : Bytes();
  s.state = encode_state_table(*doc.inner());
  return s;
}

void write_snapshot_body(Bytes& out, const SnapshotSections& s) {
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

Result<SnapshotSections, ZuvoError> parse_snapshot_body(ByteView body) {
  ByteReader r(body);
  auto section = [&](const char* bad_len) -> Result<ByteView, ZuvoError> {
    auto n = r.read_bytes(4);
    if (!n) return ZuvoError::DecodeError("decode_snapshot: unexpected end of snapshot bytes");
    uint32_t len = (*n)[0] | ((*n)[1] << 8) | ((*n)[2] << 16) | (static_cast<uint32_t>((*n)[3]) << 24);
    if (len > r.remaining()) return ZuvoError::DecodeError(bad_len);
    return *r.read_bytes(len);
  };
  SnapshotSections s;
  ZUVO_ASSIGN_OR_RETURN(ByteView oplog, section("decode_snapshot: invalid oplog bytes length"));
  ZUVO_ASSIGN_OR_RETURN(ByteView state, section("decode_snapshot: invalid state bytes length"));
  ZUVO_ASSIGN_OR_RETURN(ByteView shallow,
                        section("decode_snapshot: invalid shallow root bytes length"));
  s.oplog.assign(oplog.begin(), oplog.end());
  if (!(state.size() == 1 && state[0] == 'E')) s.state = Bytes(state.begin(), state.end());
  s.shallow.assign(shallow.begin(), shallow.end());
  return s;
}

Result<void, ZuvoError> decode_snapshot_inner(ZuvoDoc& doc, const SnapshotSections& s) {
  if (!doc.oplog_frontiers().empty())
    return ZuvoError::DecodeError("decode_snapshot: oplog frontiers must be empty before import");
  if (doc.oplog_vv().size() != 0)
    return ZuvoError::DecodeError("decode_snapshot: cannot import snapshot into a non-empty doc");
  ChangeStore store;
  ZUVO_TRY(store.import_all(ByteView(s.oplog)));
  // This engine keeps no shallow histories, so a shallow root has no start frontiers here.
  if (!s.shallow.empty())
    return ZuvoError::DecodeError("decode_snapshot: shallow root frontiers are missing");
  std::vector<DecodedContainer> state;
  if (s.state) {
    ZUVO_ASSIGN_OR_RETURN(state, decode_state_table(ByteView(*s.state)));
  }

  // The version must be exactly what the blocks hold, from counter 0 of every peer.
  VersionVector blocks_vv;
  bool gap = false;
  ZUVO_TRY(store.visit_all_changes([&](const Change& c) {
    if (blocks_vv.get(c.id.peer) != c.id.counter) gap = true;
    blocks_vv.set_end(c.id.peer, c.ctr_end());
  }));
  if (gap || !(blocks_vv == store.stored_vv())) return ZuvoError::DecodeDataCorruptionError();

  ZUVO_ASSIGN_OR_RETURN(ImportStatus status, import_store(doc, store));
  if (status.pending) return ZuvoError::DecodeDataCorruptionError();
  if (!(doc.oplog_frontiers() == store.stored_frontiers()))
    return ZuvoError::DecodeDataCorruptionError();
  // Root containers that no operation touched exist only in the state table.
  for (const DecodedContainer& c : state)
    if (c.id.is_root()) doc.inner()->register_container(c.id, -1);
  return {};
}

Result<ImportStatus, ZuvoError> merge_snapshot_oplog(ZuvoDoc& doc, ByteView body) {
  if (body.size() < 4) return ZuvoError::DecodeError("decode_oplog: missing length prefix");
  uint32_t n = body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<uint32_t>(body[3]) << 24);
  if (n > body.size() - 4) return ZuvoError::DecodeError("decode_oplog: invalid oplog length");
  ChangeStore store;
  ZUVO_TRY(store.import_all(body.subspan(4, n)));
  return import_store(doc, store);
}

Result<DecodedContainer, ZuvoError> decode_container_entry(ByteView key, ByteView value) {
  const ZuvoError bad = ZuvoError::DecodeDataCorruptionError();
  DecodedContainer out;
  ZUVO_ASSIGN_OR_RETURN(out.id, ContainerID::from_bytes(key));
  ByteReader r(value);
  auto kind = r.read_u8();
  auto depth = r.read_varint();
  auto has_parent = r.read_option_flag();
  if (!kind || !depth || !has_parent) return bad;
  out.kind = ContainerType::from_code(*kind);
  if (out.kind != out.id.container_type()) return bad;
  out.depth = *depth;
  if (*has_parent) {
    ZUVO_ASSIGN_OR_RETURN(ContainerID p, read_container_id_record(r));
    out.parent = p;
  }
  if (out.id.is_root() != !out.parent || (out.id.is_root() && out.depth != 1) || out.depth == 0)
    return bad;
  switch (out.kind.kind()) {
    case ContainerKind::Map: {
      auto n = r.read_varint();
      if (!n || *n > r.remaining() / 2) return ZuvoError::DecodeError("Decode map value failed");
      ZuvoMapValue map;
      std::vector<std::string> all;
      for (uint64_t i = 0; i < *n; ++i) {
        auto k = read_utf8_string(r);
        if (!k) return ZuvoError::DecodeError("Decode map value failed");
        auto v = read_record_value(r);
        if (!v) return ZuvoError::DecodeError("Decode map value failed");
        all.emplace_back(*k);
        map.insert_or_assign(std::string(*k), std::move(*v));
      }
      auto d = r.read_varint();
      if (!d || *d > r.remaining())
        return ZuvoError::DecodeError("Decode map keys_with_none_value failed");
      for (uint64_t i = 0; i < *d; ++i) {
        auto k = read_utf8_string(r);
        if (!k) return ZuvoError::DecodeError("Decode map keys_with_none_value failed");
        all.emplace_back(*k);
      }
      ZUVO_ASSIGN_OR_RETURN(std::vector<PeerID> peers, read_peer_table(r));
      for (size_t i = 0; i < all.size(); ++i) {
        auto p = r.read_varint();
        auto l = r.read_varint_u32();
        if (!p || !l || *p >= peers.size()) return bad;
      }
      out.value = ZuvoValue(std::move(map));
      break;
    }
    case ContainerKind::List: {
      auto n = r.read_varint();
      if (!n || *n > r.remaining()) return ZuvoError::DecodeError("Decode list value failed");
      ZuvoListValue list;
      list.reserve(*n);
      for (uint64_t i = 0; i < *n; ++i) {
        auto v = read_record_value(r);
        if (!v) return ZuvoError::DecodeError("Decode list value failed");
        list.push_back(std::move(*v));
      }
      ZUVO_ASSIGN_OR_RETURN(std::vector<PeerID> peers, read_peer_table(r));
      auto cols = decode_columns(r.rest(), 3);
      if (!cols) return bad;
      auto pi = DeltaRleDecoder<uint32_t>((*cols)[0]).decode_n(*n);
      auto ct = DeltaRleDecoder<int32_t>((*cols)[1]).decode_n(*n);
      auto lp = DeltaRleDecoder<int32_t>((*cols)[2]).decode_n(*n);
      if (!pi || !ct || !lp) return bad;
      for (uint32_t p : *pi)
        if (p >= peers.size()) return bad;
      out.value = ZuvoValue(std::move(list));
      break;
    }
    case ContainerKind::Text: {
      auto text = read_utf8_string(r);
      if (!text) return bad;
      ZUVO_ASSIGN_OR_RETURN(std::vector<PeerID> peers, read_peer_table(r));
      auto parts = r.read_varint();
      auto ncols = r.read_varint();
      if (!parts || *parts != 3 || !ncols || *ncols < 4) return bad;
      std::vector<ByteView> cols;
      for (uint64_t i = 0; i < *ncols; ++i) {
        auto c = r.read_byte_string();
        if (!c) return bad;
        cols.push_back(*c);
      }
      const size_t max_spans = 8 * value.size() + 8;
      auto pi = decode_delta_rle<uint32_t>(cols[0], max_spans);
      auto ct = decode_delta_rle<int32_t>(cols[1], max_spans);
      auto lp = decode_delta_rle<int32_t>(cols[2], max_spans);
      auto ln = decode_delta_rle<int32_t>(cols[3], max_spans);
      if (!pi || !ct || !lp || !ln) return bad;
      size_t spans = pi->size();
      if (ct->size() != spans || lp->size() != spans || ln->size() != spans) return bad;
      auto nkeys = r.read_varint();
      if (!nkeys || *nkeys > r.remaining()) return bad;
      std::vector<std::string> keys;
      for (uint64_t i = 0; i < *nkeys; ++i) {
        auto k = read_utf8_string(r);
        if (!k) return bad;
        keys.emplace_back(*k);
      }
      auto nmarks = r.read_varint();
      if (!nmarks || *nmarks > r.remaining()) return bad;
      for (uint64_t i = 0; i < *nmarks; ++i) {
        auto three = r.read_varint();
        auto k = r.read_varint();
        if (!three || *three != 3 || !k || *k >= keys.size()) return bad;
        ZUVO_TRY(read_record_value(r));
        if (!r.read_u8()) return bad;
      }
      uint64_t chars = 0, starts = 0;
      for (size_t i = 0; i < spans; ++i) {
        if ((*pi)[i] >= peers.size()) return bad;
        int32_t l = (*ln)[i];
        if (l > 0) chars += static_cast<uint64_t>(l);
        else if (l == 0) ++starts;
        else if (l != -1) return bad;
      }
      std::string_view s = *text;
      if (chars != internal::utf8_scalar_count(s) || starts != *nmarks) return bad;
      out.value = ZuvoValue(std::string(s));
      if (!r.at_end()) return bad;
      break;
    }
    default:
      break;
  }
  return out;
}

Result<std::vector<DecodedContainer>, ZuvoError> decode_state_table(ByteView table) {
  kv::MemKvStore st;
  ZUVO_TRY(st.import_all(table));
  std::vector<DecodedContainer> out;
  auto it = st.scan(kv::Bound::unbounded(), kv::Bound::unbounded());
  for (;;) {
    auto e = it.next();
    if (!e) return e.error();
    if (!*e) break;
    const kv::KvEntry& entry = **e;
    if (entry.key == kv::to_bytes(std::string_view("fr"))) {
      if (!read_frontiers(ByteView(entry.value))) return ZuvoError::DecodeError("Decode Frontiers error");
      continue;
    }
    ZUVO_ASSIGN_OR_RETURN(DecodedContainer c,
                          decode_container_entry(ByteView(entry.key), ByteView(entry.value)));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zuvo::encoding
