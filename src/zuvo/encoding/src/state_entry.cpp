// State-table entries (diagram in state_entry.h).
#include "zuvo/encoding/state_entry.h"

#include <unordered_map>

#include "zuvo/encoding/change_store.h"
#include "zuvo/encoding/value_codec.h"
#include "zuvo/columnar/columnar.h"
#include "zuvo/kv/mem_kv_store.h"

namespace zuvo::encoding {

using doc::DocInner;

namespace {

ZuvoError corrupt() { return ZuvoError::DecodeDataCorruptionError(); }

// Numbers peers in order of first registration so that an entry can store a small index in place
// of an eight-byte peer id. The vector holds the order that is written, the map finds the index
// again, and both must grow together.
class PeerTable {
 public:
  uint32_t reg(PeerID p) {
    // The index offered is the table size before the push, so the first peer gets 0 and the next
    // new one 1. For a known peer try_emplace changes nothing and the stored index is returned.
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

// Writes live keys with their values, then the deleted keys, then the peer table, then one (peer
// index, lamport) pair per entry. The pairs carry no key: decode_map_state finds their owner by
// merging the two key lists, so m.entries has to iterate in ascending key order. With a and c live
// and b deleted the output is 2, a, c, 1, b, the peers, then the writers of a, b, c.
void encode_map_state(Bytes& out, const state::MapState& m) {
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
  // Peers are registered in a pass of their own because the table precedes the indexes in the
  // output. The reg calls in the next loop then only look up.
  for (const auto& [k, e] : m.entries) peers.reg(e.idlp.peer);
  peers.write(out);
  for (const auto& [k, e] : m.entries) {
    write_varint(out, peers.reg(e.idlp.peer));
    write_varint(out, e.idlp.lamport);
  }
}

// Writes the element count and the values directly, and gathers the ids into three columns that
// follow the peer table. The values, and row i of each column, are in list order, which is how
// decode_list_state joins them again.
void encode_list_state(Bytes& out, const state::ListState& l) {
  write_varint(out, l.len());
  PeerTable peers;
  DeltaRleEncoder<uint32_t> c_peer;
  DeltaRleEncoder<int32_t> c_ctr, c_lp;
  l.tree.for_each([&](const state::ListElem& e) {
    write_record_value(out, e.value);
    c_peer.append(peers.reg(e.id.peer));
    c_ctr.append(e.id.counter);
    // Storing lamport minus counter keeps the column constant while both advance together:
    // counters 5, 6, 7 with lamports 12, 13, 14 give 7, 7, 7, which run-length coding shrinks. The
    // subtraction is done in 64 bits because lamport is unsigned.
    c_lp.append(static_cast<int32_t>(static_cast<int64_t>(e.id.lamport) - e.id.counter));
  });
  peers.write(out);
  Bytes a = c_peer.finish(), b = c_ctr.finish(), c = c_lp.finish();
  encode_columns(out, {ByteView(a), ByteView(b), ByteView(c)});
}

// Flattens the text into one string plus a list of spans, each a row across four columns. The
// length column also tells the span kind: above 0 is a text run of that many Unicode scalars, 0 is
// a style start and -1 a style end. Style starts take their details from the marks section, in the
// same order.
void encode_text_state(Bytes& out, const state::TextState& t) {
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
  // Emits the pending text run as one span. It does nothing when no run is open, so it can be
  // called before each anchor and once more at the end.
  auto flush_run = [&]() {
    if (!run_id) return;
    c_peer.append(peers.reg(run_id->peer));
    c_ctr.append(run_id->counter);
    c_lp.append(static_cast<int32_t>(static_cast<int64_t>(run_id->lamport) - run_id->counter));
    c_len.append(static_cast<int32_t>(run_len));
    run_id.reset();
    run_len = 0;
  };
  t.tree().for_each([&](const state::TextElem& e) {
    if (!e.is_anchor()) {
      text += e.text;
      // An element extends the run only if its peer matches and both counter and lamport carry on
      // exactly. A run at counter 10, lamport 30 with length 4 accepts an element at counter 14,
      // lamport 34; any other id starts a new span.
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
    // The run before an anchor has to be written first, or the rows would no longer follow
    // document order and the reader would cut the string at the wrong places.
    flush_run();
    const state::StyleRec& s = t.styles()[e.anchor];
    int32_t lp_minus_ctr = static_cast<int32_t>(static_cast<int64_t>(s.id.lamport) - s.id.counter);
    c_peer.append(peers.reg(s.id.peer));
    if (e.is_end) {
      // The end anchor is written under the id right after its start. A style at counter 10,
      // lamport 25 starts with (10, 15) and ends with (11, 15), which the reader resolves to
      // lamport 26. The end is paired with its start through this id, as no style index is stored.
      c_ctr.append(s.id.counter + 1);
      c_lp.append(lp_minus_ctr);
      c_len.append(-1);
      return;
    }
    c_ctr.append(s.id.counter);
    c_lp.append(lp_minus_ctr);
    c_len.append(0);
    std::string key(s.key.view());
    // Style keys are stored once and marks refer to them by index, so two bold ranges share one
    // key string.
    auto [it, fresh] = key_idx.try_emplace(key, static_cast<uint32_t>(keys.size()));
    if (fresh) keys.push_back(key);
    // decode_text_state rejects a mark that does not begin with 3. The key index, value and info
    // byte follow in the order it reads them.
    write_varint(marks, 3);
    write_varint(marks, it->second);
    write_record_value(marks, s.value);
    marks.push_back(s.info);
    ++n_marks;
  });
  // Text after the last anchor is still pending here; without this call its characters would be in
  // the string but in no span, and the reader's character count would not match.
  flush_run();
  write_byte_string(out, std::string_view(text));
  peers.write(out);
  // The reader accepts only 3 here, and then needs a column count of at least 4. The columns must
  // stay in the order peer, counter, lamport minus counter, length.
  write_varint(out, 3);
  write_varint(out, 4);
  Bytes cp = c_peer.finish(), cc = c_ctr.finish(), cl = c_lp.finish(), cn = c_len.finish();
  for (const Bytes* col : {&cp, &cc, &cl, &cn}) write_byte_string(out, ByteView(*col));
  write_varint(out, keys.size());
  for (const std::string& k : keys) write_byte_string(out, std::string_view(k));
  write_varint(out, n_marks);
  write_bytes(out, marks);
}

}  // namespace

// Builds the stored value of one container: kind code, depth, optional parent id, then the state
// in the layout of its kind. It also returns the child containers found among map values or list
// elements, so a caller can go on to them. The container's own id is not in the value; the decoder
// takes it from the table key.
EncodedEntry encode_container_entry(DocInner& d, uint32_t idx, const ContainerID& id,
                                    uint64_t depth, const std::optional<ContainerID>& parent) {
  EncodedEntry out;
  Bytes& entry = out.entry;
  doc::ContainerStateBox& box = d.state(idx);
  entry.push_back(id.container_type().code());
  write_varint(entry, depth);
  if (parent) {
    entry.push_back(1);
    write_container_id_record(entry, *parent);
  } else {
    entry.push_back(0);
  }
  // A container value counts as a child only if the document can find that container. Ids it does
  // not know are still written as values but are not listed in children.
  auto child = [&](const ZuvoValue& val) {
    if (const ContainerID* cid = val.as_container())
      if (d.find_container(*cid)) out.children.push_back(*cid);
  };
  if (box.map) {
    encode_map_state(entry, *box.map);
    // Deleted entries have no value and so cannot name a child.
    for (const auto& [k, e] : box.map->entries)
      if (e.value) child(*e.value);
  } else if (box.list) {
    encode_list_state(entry, *box.list);
    box.list->tree.for_each([&](const state::ListElem& e) { child(e.value); });
  } else if (box.text) {
    encode_text_state(entry, *box.text);
  } else if (id.container_type().kind() == ContainerKind::Counter) {
    write_u64_le(entry, 0);
  }
  return out;
}

// Reads a peer count and that many eight-byte ids, replacing what peers held before.
Result<void, ZuvoError> read_peer_table(ByteReader& r, std::vector<PeerID>& peers) {
  auto n = r.read_varint();
  // Bounding the count by the bytes left keeps a forged count from driving the reserve below, and
  // ensures that the unchecked reads in the loop succeed. With 20 bytes left, at most 2 peers are
  // accepted.
  if (!n || *n > r.remaining() / 8) return ZuvoError::DecodeDataCorruptionError();
  peers.clear();
  peers.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) peers.push_back(*r.read_u64_le());
  return {};
}

// Reads the key sections of a map state and leaves the reader at the peer table. Keys come back as
// views into the reader's bytes, so those bytes must outlive the results. When texts is given it
// runs parallel to live: a string value is returned there as a view and its slot in live stays a
// default value, while other values are decoded into live and get an empty slot in texts.
Result<void, ZuvoError> read_map_keys(ByteReader& r,
                                      std::vector<std::pair<std::string_view, ZuvoValue>>& live,
                                      std::vector<std::string_view>& dead,
                                      std::vector<std::optional<std::string_view>>* texts) {
  constexpr uint8_t kStringTag = 4;  // a value record's tag for a string, as one byte
  auto n = r.read_varint();
  // A live entry takes at least two bytes, one for the key length and one for the value tag, hence
  // half of what remains.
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
    // Peeks at the tag without consuming it, so that read_record_value can still read the whole
    // record when the value is not a string.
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
    // Keys must rise strictly, which also rules out duplicates. The merge in decode_map_state
    // depends on this order.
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

namespace {

Result<std::vector<PeerID>, ZuvoError> peer_table_of(ByteReader& r) {
  std::vector<PeerID> peers;
  ZUVO_TRY(read_peer_table(r, peers));
  return peers;
}

// Turns one row of the id columns back into a full id. The peer index must be inside the table,
// the counter must not be negative, and the lamport, summed in 64 bits, must fit an unsigned
// 32-bit value. Counter 11 with difference 15 gives lamport 26; counter 3 with difference -5 is
// rejected.
Result<IdFull, ZuvoError> id_from_columns(const std::vector<PeerID>& peers, uint32_t peer_index,
                                          int32_t counter, int32_t lamport_minus_counter) {
  if (peer_index >= peers.size() || counter < 0) return corrupt();
  int64_t lamport = static_cast<int64_t>(counter) + lamport_minus_counter;
  if (lamport < 0 || lamport > UINT32_MAX) return corrupt();
  return IdFull(peers[peer_index], counter, static_cast<Lamport>(lamport));
}

Result<void, ZuvoError> decode_map_state(ByteReader& r, bool full, StateEntry& out) {
  std::vector<std::pair<std::string_view, ZuvoValue>> live;
  std::vector<std::string_view> dead;
  ZUVO_TRY(read_map_keys(r, live, dead));
  ZUVO_ASSIGN_OR_RETURN(std::vector<PeerID> peers, peer_table_of(r));
  state::MapState state;
  ZuvoMapValue value;
  // The last writers follow every key, live or deleted, in ascending order.
  size_t li = 0, di = 0;
  while (li < live.size() || di < dead.size()) {
    // Picks the smaller of the two next keys, or the one list that still has keys. Live a, c and
    // deleted b are taken as a, b, c, matching the order in which the writer pairs were stored.
    bool take_live = di == dead.size() || (li < live.size() && live[li].first < dead[di]);
    // A key cannot be both live and deleted; without this check such a pair would be taken as two
    // entries for one key.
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
      // Merged keys arrive in ascending order, so the end is the right insertion hint. A deleted
      // key is stored with an empty value, which keeps its last writer.
      state.entries.emplace_hint(state.entries.end(), InternalString(key),
                                 state::MapEntry{std::move(v), IdLp(peers[*p], *l)});
    } else if (v) {
      value.insert_or_assign(std::string(key), std::move(*v));
    }
  }
  if (!r.at_end()) return corrupt();
  if (full)
    out.state->map = std::make_unique<state::MapState>(std::move(state));
  else
    out.head.value = ZuvoValue(std::move(value));
  return {};
}

// Reads the values first and joins them with their ids by position afterwards. Full mode builds
// list elements in out.state, and otherwise the plain values go to head.value.
Result<void, ZuvoError> decode_list_state(ByteReader& r, bool full, StateEntry& out) {
  auto n = r.read_varint();
  // A value takes at least its tag byte, so a count above the remaining bytes cannot be genuine
  // and is refused before the reserve.
  if (!n || *n > r.remaining()) return ZuvoError::DecodeError("Decode list value failed");
  ZuvoListValue values;
  values.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) {
    auto v = read_record_value(r);
    if (!v) return ZuvoError::DecodeError("Decode list value failed");
    values.push_back(std::move(*v));
  }
  ZUVO_ASSIGN_OR_RETURN(std::vector<PeerID> peers, peer_table_of(r));
  auto cols = decode_columns(r.rest(), 3);
  if (!cols) return corrupt();
  auto pi = DeltaRleDecoder<uint32_t>((*cols)[0]).decode_n(*n);
  auto ct = DeltaRleDecoder<int32_t>((*cols)[1]).decode_n(*n);
  auto lp = DeltaRleDecoder<int32_t>((*cols)[2]).decode_n(*n);
  if (!pi || !ct || !lp) return corrupt();
  std::vector<state::ListElem> elems;
  elems.reserve(full ? values.size() : 0);
  for (size_t i = 0; i < values.size(); ++i) {
    // The id is resolved even when it is not kept, so a bad peer index or lamport fails in both
    // modes.
    ZUVO_ASSIGN_OR_RETURN(IdFull id, id_from_columns(peers, (*pi)[i], (*ct)[i], (*lp)[i]));
    if (full) elems.push_back(state::ListElem{std::move(values[i]), id});
  }
  if (full) {
    out.state->list = std::make_unique<state::ListState>();
    out.state->list->tree.assign(std::move(elems));
  } else {
    out.head.value = ZuvoValue(std::move(values));
  }
  return {};
}

// A style mark as read from the entry, held until the span that starts it is reached. The key is
// an index into the entry's key list and is range-checked before the mark is stored.
struct Mark {
  uint64_t key;
  ZuvoValue value;
  uint8_t info;
};

// Parses the sections in order, checks them against each other, and only then rebuilds elements.
// Without full it stops after checking the ids and returns the plain string. Full mode walks the
// spans, cutting the string by scalar count and pairing each style end with an open start.
Result<void, ZuvoError> decode_text_state(ByteReader& r, bool full, size_t entry_size,
                                          StateEntry& out) {
  auto text = read_utf8_string(r);
  if (!text) return corrupt();
  ZUVO_ASSIGN_OR_RETURN(std::vector<PeerID> peers, peer_table_of(r));
  auto parts = r.read_varint();
  auto ncols = r.read_varint();
  // More than four columns are allowed: the extra ones are read past and otherwise ignored, while
  // the first four keep their meaning.
  if (!parts || *parts != 3 || !ncols || *ncols < 4 || *ncols > r.remaining()) return corrupt();
  std::vector<ByteView> cols;
  for (uint64_t i = 0; i < *ncols; ++i) {
    auto c = r.read_byte_string();
    if (!c) return corrupt();
    cols.push_back(*c);
  }
  // A run-length column of a few bytes can claim a huge number of rows, so expansion is capped in
  // proportion to the entry size: an entry of 100 bytes may hold at most 808 spans.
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
  // The spans have to account for the whole string and for the marks. Lengths 3, 0, 2, -1 need a
  // string of 5 scalars and one mark. The span walk further down relies on both totals and does no
  // bounds checks of its own on the string or the marks.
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
  if (chars != oplog::utf8_scalar_count(s) || starts != marks.size()) return corrupt();
  if (!full) {
    out.head.value = ZuvoValue(std::string(s));
    for (size_t i = 0; i < spans; ++i) {
      ZUVO_TRY(id_from_columns(peers, (*pi)[i], (*ct)[i], (*lp)[i]));
    }
    return {};
  }

  std::vector<state::TextElem> elems;
  elems.reserve(spans);
  std::vector<state::StyleRec> styles;
  styles.reserve(marks.size());
  // Open styles by the id their end must carry.
  std::unordered_map<ID, uint32_t, IdHash> open;
  // Byte offset into the string, moved only by text spans; style spans occupy no text.
  size_t pos = 0;
  for (size_t i = 0; i < spans; ++i) {
    ZUVO_ASSIGN_OR_RETURN(IdFull id, id_from_columns(peers, (*pi)[i], (*ct)[i], (*lp)[i]));
    int32_t len = (*ln)[i];
    state::TextElem el;
    el.id = id;
    if (len > 0) {
      // The end of the run, counter plus length and lamport plus length, must still fit its type.
      // The sums are widened first so that they cannot wrap before the comparison.
      if (static_cast<int64_t>(id.counter) + len > INT32_MAX ||
          static_cast<uint64_t>(id.lamport) + static_cast<uint32_t>(len) > UINT32_MAX)
        return corrupt();
      // The string is valid UTF-8 holding exactly `chars` scalars, so the walk stays inside.
      size_t start = pos;
      uint32_t utf16 = 0;
      for (int32_t k = 0; k < len; ++k) {
        unsigned char b = static_cast<unsigned char>(s[pos]);
        // The lead byte gives the width of the scalar. Only four-byte scalars need a surrogate
        // pair in UTF-16, so the letter a followed by U+1F600 is 5 bytes, 2 scalars and 3 UTF-16
        // units.
        size_t w = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        utf16 += w == 4 ? 2 : 1;
        pos += w;
      }
      el.text.assign(s.substr(start, pos - start));
      el.unicode = static_cast<uint32_t>(len);
      el.utf16 = utf16;
    } else if (len == 0) {
      // Marks are consumed in order of style starts, so the number of styles built so far is the
      // index of the next mark.
      Mark& m = marks[styles.size()];
      uint32_t idx = static_cast<uint32_t>(styles.size());
      styles.push_back(
          state::StyleRec{id, InternalString(keys[m.key]), std::move(m.value), m.info});
      // The end id is the start counter plus one, so a start at the largest counter can have none.
      // A failed emplace means that two open styles expect the same end id.
      if (id.counter == INT32_MAX || !open.emplace(ID(id.peer, id.counter + 1), idx).second)
        return corrupt();
      el.anchor = static_cast<int32_t>(idx);
    } else {
      // An end must name an open style and carry the lamport right after its start. Erasing the
      // style means a second end with the same id fails unless another start opens it again.
      auto it = open.find(id.id());
      if (it == open.end() || styles[it->second].id.lamport + 1 != id.lamport) return corrupt();
      el.anchor = static_cast<int32_t>(it->second);
      el.is_end = true;
      open.erase(it);
    }
    elems.push_back(std::move(el));
  }
  out.state->text = std::make_unique<state::TextState>();
  auto assigned = out.state->text->assign(std::move(elems), std::move(styles));
  if (!assigned) return corrupt();
  return {};
}

}  // namespace

// Reads the part that precedes the state in an entry and checks it against the container's own id.
// The parent is assigned only when one is stored, so pass an empty optional.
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
  // A root has no parent and depth 1; any other container needs a parent and a depth above 0.
  if (id.is_root() != !parent || (id.is_root() && depth != 1) || depth == 0) return corrupt();
  return {};
}

// Decodes the head, then hands the same reader to the decoder for the kind. With full set the
// state lands in out.state and head.value is left alone; without it out.state stays null. Kinds
// other than map, list and text yield just the head, and their remaining bytes are not read.
Result<StateEntry, ZuvoError> decode_entry_value(const ContainerID& id, ByteView value, bool full) {
  StateEntry out;
  DecodedContainer& head = out.head;
  head.id = id;
  ByteReader r(value);
  ZUVO_TRY(read_entry_head(r, id, head.kind, head.depth, head.parent));
  // The box must exist before the switch, as the decoders assign into it.
  if (full) out.state = std::make_unique<doc::ContainerStateBox>();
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

namespace {

Result<StateEntry, ZuvoError> decode_entry(ByteView key, ByteView value, bool full) {
  ZUVO_ASSIGN_OR_RETURN(ContainerID id, ContainerID::from_bytes(key));
  return decode_entry_value(id, value, full);
}

// Every entry of a state table; `frontiers` receives the table's own "fr" when present.
Result<std::vector<StateEntry>, ZuvoError> decode_entries(ByteView table, bool full,
                                                          std::optional<Frontiers>* frontiers) {
  kv::MemKvStore st;
  ZUVO_TRY(st.import_all(table));
  std::vector<StateEntry> out;
  auto it = st.scan(kv::Bound::unbounded(), kv::Bound::unbounded());
  for (;;) {
    auto e = it.next();
    // An error and the end of the scan are different results: the outer one carries the error, and
    // an empty inner one ends the loop.
    if (!e) return e.error();
    if (!*e) break;
    const kv::KvEntry& entry = **e;
    // This key holds frontiers and not a container id, so it must be caught before decode_entry
    // parses it. Its value is decoded even when the caller passes no place for it, so a malformed
    // one fails the whole table.
    if (entry.key == kv::to_bytes(std::string_view("fr"))) {
      auto f = read_frontiers(ByteView(entry.value));
      if (!f) return ZuvoError::DecodeError("Decode Frontiers error");
      if (frontiers) *frontiers = std::move(*f);
      continue;
    }
    ZUVO_ASSIGN_OR_RETURN(StateEntry c,
                          decode_entry(ByteView(entry.key), ByteView(entry.value), full));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Result<DecodedContainer, ZuvoError> decode_container_entry(ByteView key, ByteView value) {
  ZUVO_ASSIGN_OR_RETURN(StateEntry e, decode_entry(key, value, false));
  return std::move(e.head);
}

// Decodes a table to heads with plain values. One bad entry fails the call, and no partial list is
// returned.
Result<std::vector<DecodedContainer>, ZuvoError> decode_state_table(ByteView table) {
  ZUVO_ASSIGN_OR_RETURN(std::vector<StateEntry> entries, decode_entries(table, false, nullptr));
  std::vector<DecodedContainer> out;
  out.reserve(entries.size());
  for (StateEntry& e : entries) out.push_back(std::move(e.head));
  return out;
}

}  // namespace zuvo::encoding
