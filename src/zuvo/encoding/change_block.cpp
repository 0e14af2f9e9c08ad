// Change block: consecutive changes of one peer.
//
//   counter_start     varint      counter of the first change
//   counter_len       varint      end counter of the last change - counter_start
//   lamport_start     varint      Lamport of the first change
//   lamport_len       varint      Lamport end of the last change - lamport_start
//   n_changes         varint      >= 1
//   header            bytes       varint P, P x u64 LE peers (block peer first),
//                                 (n-1) x varint change lengths,
//                                 BoolRle n: depends on own previous op,
//                                 AnyRle n: number of other deps,
//                                 AnyRle: dep peer indices, DeltaOfDelta: dep counters,
//                                 DeltaOfDelta (n-1): Lamports of all changes but the last
//   change_meta       bytes       DeltaOfDelta n timestamps, AnyRle n message lengths, messages
//   cids              bytes       varint count, per container: 04 is_root kind peer_idx
//                                 key_idx_or_counter(zigzag)
//   keys              bytes       (varint len, UTF-8)* until the end
//   positions         bytes       column container (AnyRle shared prefix, byte strings) or empty
//   ops               bytes       column container: container_index (DeltaRle u32), prop
//                                 (DeltaRle i32), value_type (AnyRle u8), len (AnyRle u32)
//   delete_id_starts  bytes       column container: peer index, counter, signed_len (DeltaRle)
//                                 or empty
//   values            bytes       each op's value by its value_type, back to back
//
// Every "bytes" field is a varint length followed by that many bytes. Tables list each peer,
// key and container once, in order of first registration while encoding.
#include "encoding/change_block.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "encoding/value_codec.h"
#include "zuvo/columnar/columnar.h"
#include "zuvo/common/utf8.h"

namespace zuvo::encoding {
namespace {

using internal::Change;
using internal::ListDelete;
using internal::ListInsert;
using internal::MapSet;
using internal::Op;
using internal::RawOp;
using internal::StyleEnd;
using internal::StyleStart;
using internal::TextInsert;

// These numbers go into the value_type column, so changing one changes the stored format. Readers
// look at the low 7 bits only. A kind above kRawTreeMove is carried as a length-prefixed payload,
// whatever container it acts on.
enum VK : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kI64 = 3,
  kF64 = 4,
  kStr = 5,
  kBinary = 6,
  kContainerType = 7,
  kDeleteOnce = 8,
  kDeleteSeq = 9,
  kDeltaInt = 10,
  kZuvoValue = 11,
  kMarkStart = 12,
  kTreeMove = 13,
  kListMove = 14,
  kListSet = 15,
  kRawTreeMove = 16,
};

// Gives each distinct value a dense index in order of first sight: registering a, b, a returns 0,
// 1, 0. The map finds the index and the vector keeps the order in which the table is written, so a
// value is held in both.
template <typename T, typename H = std::hash<T>>
class ValueRegister {
 public:
  uint32_t reg(const T& v) {
    // The size is taken before the push below, so a new value's index is exactly the slot it is
    // about to fill in items_.
    auto [it, fresh] = index_.try_emplace(v, static_cast<uint32_t>(items_.size()));
    if (fresh) items_.push_back(v);
    return it->second;
  }
  const std::vector<T>& items() const { return items_; }

 private:
  std::unordered_map<T, uint32_t, H> index_;
  std::vector<T> items_;
};

// Hashes through a view of the same memory, so no copy is made. Equal byte strings give equal
// hashes, as unordered_map requires.
struct ByteVecHash {
  size_t operator()(const Bytes& b) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

ZuvoError corrupt() { return ZuvoError::DecodeDataCorruptionError(); }
ZuvoError block_error(const std::string& what) {
  return ZuvoError::DecodeError("Decode block error: " + what);
}
ZuvoError column_error(const ColumnarError& e) { return e.to_zuvo_error(); }

// Payloads of the raw (carried) ops are kept in a table-free form so that they survive being
// re-encoded into another block with other tables:
//   [prop: i32 LE] then, by kind:
//   I64 / DeltaInt: SLEB128 | F64: 8 bytes BE | ContainerType: varint | future: the raw bytes
//   ListMove: varint from, u64 LE peer, varint lamport
//   ListSet: u64 LE peer, varint lamport, record-form value
//   RawTreeMove: u64 LE subject peer, varint counter, byte string position, bool parent-is-none,
//                [u64 LE parent peer, varint parent counter]
void put_i32_le(Bytes& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// The tables shared by all parts of one block while it is encoded. key_fn captures `this`, so an
// Encoder has to stay where it was built: the key_fn of a copy would still register into the first
// object's keys.
struct Encoder {
  ValueRegister<PeerID> peers;
  ValueRegister<std::string> keys;
  ValueRegister<ContainerID, ContainerIDHash> cids;
  ValueRegister<Bytes, ByteVecHash> positions;
  std::function<uint32_t(std::string_view)> key_fn = [this](std::string_view k) {
    return keys.reg(std::string(k));
  };

  // Re-registers a carried op's peers and positions; false when the payload is not well formed
  // (then it is written as it is).
  bool write_raw(Bytes& out, uint8_t kind, ByteView payload) {
    ByteReader r(payload);
    Bytes tmp;
    // Only the low 7 bits choose the layout. The caller stores the full kind byte in the
    // value_type column, so the top bit is not lost.
    switch (kind & 0x7f) {
      case kListMove: {
        auto from = r.read_varint();
        auto peer = r.read_u64_le();
        auto lp = r.read_varint();
        if (!from || !peer || !lp) return false;
        write_varint(tmp, *from);
        write_varint(tmp, peers.reg(*peer));
        write_varint(tmp, *lp);
        break;
      }
      case kListSet: {
        auto peer = r.read_u64_le();
        auto lp = r.read_varint();
        if (!peer || !lp) return false;
        // The record form is read without any key table, while the typed form written below names
        // map keys by index. Passing key_fn registers those keys in this block.
        auto v = read_record_value(r);
        if (!v) return false;
        write_varint(tmp, peers.reg(*peer));
        write_varint(tmp, *lp);
        write_typed_value(tmp, *v, key_fn);
        break;
      }
      // The fields must go out in the order in which decode_block_as reads them: subject peer
      // index, counter, position index, flag, then the parent only when the flag is 0. A move
      // without a parent therefore ends right after a 1 byte.
      case kRawTreeMove: {
        auto peer = r.read_u64_le();
        auto ctr = r.read_varint();
        auto pos = r.read_byte_string();
        auto none = r.read_bool();
        if (!peer || !ctr || !pos || !none) return false;
        write_varint(tmp, peers.reg(*peer));
        write_varint(tmp, *ctr);
        write_varint(tmp, positions.reg(Bytes(pos->begin(), pos->end())));
        tmp.push_back(*none ? 1 : 0);
        if (!*none) {
          auto pp = r.read_u64_le();
          auto pc = r.read_varint();
          if (!pp || !pc) return false;
          write_varint(tmp, peers.reg(*pp));
          write_varint(tmp, *pc);
        }
        break;
      }
      default:
        // A kind beyond the known ones gets a length in front, which lets a reader step over it
        // without understanding it. The known kinds that arrive here hold no table index, so their
        // bytes are copied as they are, with no length.
        if ((kind & 0x7f) > kRawTreeMove) {
          write_byte_string(out, payload);
          return true;
        }
        write_bytes(out, payload);
        return true;
    }
    write_bytes(out, tmp);
    return true;
  }
};

// One row of the ops columns. What prop means depends on the op: a key index for a map op, a
// position for list and text ops, 0 for the end of a style, and the carried number for a raw op.
struct OpRecord {
  uint32_t container;
  int32_t prop;
  uint8_t value_type;
  uint32_t len;
};

}  // namespace

// Needs at least one change, since front() and back() are read without a check, and each
// op.container must be an index into `containers`. The sections are built in an order that lets
// the tables fill up first: ops, containers, positions, then dependencies. Peers and keys are
// written out only when nothing more can register in them.
Bytes encode_block(std::span<const Change> changes, std::span<const ContainerID> containers) {
  Encoder enc;
  const PeerID peer = changes.front().id.peer;
  // Registering the block's peer before anything else gives it index 0. Decoding relies on this:
  // it takes peers[0] as the author of all changes and of the dependencies on the previous op.
  enc.peers.reg(peer);

  Bytes values;
  std::vector<OpRecord> ops;
  // Deletes keep their targets in three columns of their own, with one row per ListDelete in op
  // order. The decoder takes the next row at each such op, so the order must match that of the
  // ops.
  DeltaRleEncoder<uint32_t> del_peer;
  DeltaRleEncoder<int32_t> del_ctr;
  DeltaRleEncoder<int64_t> del_len;
  bool any_delete = false;

  for (const Change& c : changes) {
    for (const Op& op : c.ops) {
      // The caller's container index is replaced by a block-local one. If the ops use containers
      // 5, 2, 5 the column holds 0, 1, 0, and the container table lists just those two.
      OpRecord rec{enc.cids.reg(containers[op.container]), 0, kNull, op.atom_len()};
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, MapSet>) {
              rec.prop = static_cast<int32_t>(enc.keys.reg(std::string(x.key.view())));
              if (x.value) {
                rec.value_type = kZuvoValue;
                write_typed_value(values, *x.value, enc.key_fn);
              } else {
                // A map delete is told by its value_type alone and puts nothing into the values
                // section.
                rec.value_type = kDeleteOnce;
              }
            } else if constexpr (std::is_same_v<T, ListInsert>) {
              rec.prop = static_cast<int32_t>(x.pos);
              rec.value_type = kZuvoValue;
              // Writes the list by hand in typed form: kind byte 7, the element count, then each
              // element with its own kind. The decoder reads it back as one value and refuses any
              // other kind for a list insert.
              values.push_back(7);
              write_varint(values, x.values.size());
              for (const ZuvoValue& v : x.values) write_typed_value(values, v, enc.key_fn);
            } else if constexpr (std::is_same_v<T, TextInsert>) {
              rec.prop = static_cast<int32_t>(x.pos);
              rec.value_type = kStr;
              write_byte_string(values, x.slice.view());
            } else if constexpr (std::is_same_v<T, ListDelete>) {
              rec.prop = static_cast<int32_t>(x.pos);
              rec.value_type = kDeleteSeq;
              any_delete = true;
              del_peer.append(enc.peers.reg(x.id_start.peer));
              del_ctr.append(x.id_start.counter);
              del_len.append(x.signed_len);
            } else if constexpr (std::is_same_v<T, StyleStart>) {
              rec.prop = static_cast<int32_t>(x.start);
              rec.value_type = kMarkStart;
              values.push_back(x.info);
              // The end is stored as a distance from the start: a style over 10 to 14 has prop 10
              // and writes 4. Decoding adds the two again.
              write_varint(values, x.end - x.start);
              write_varint(values, enc.keys.reg(std::string(x.key.view())));
              write_typed_value(values, x.value, enc.key_fn);
            } else if constexpr (std::is_same_v<T, StyleEnd>) {
              rec.prop = 0;
              // kNull on a text container is how the decoder recognises the end of a style, so no
              // value bytes are needed.
              rec.value_type = kNull;
            } else if constexpr (std::is_same_v<T, RawOp>) {
              rec.value_type = x.kind;
              ByteView all(x.bytes);
              // Raw bytes start with the prop as 4 little-endian bytes, which go to the prop
              // column, and the rest is the payload. With fewer than 4 bytes prop stays 0 and all
              // of them are treated as payload.
              if (all.size() >= 4) {
                uint32_t u = 0;
                for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(all[i]) << (8 * i);
                rec.prop = static_cast<int32_t>(u);
                all = all.subspan(4);
              }
              if (!enc.write_raw(values, x.kind, all)) write_bytes(values, all);
            }
          },
          op.content);
      ops.push_back(rec);
    }
  }

  // Container table: root names go to the key table, creators to the peer table.
  Bytes cids;
  // This has to come after the op loop, which fills the container table, and before the key and
  // peer tables are written, because the loop below still adds to both.
  write_varint(cids, enc.cids.items().size());
  for (const ContainerID& id : enc.cids.items()) {
    // The 4 counts the fields that follow: root flag, kind, peer index, and key index or counter.
    // The decoder refuses any other number.
    write_varint(cids, 4);
    cids.push_back(id.is_root() ? 1 : 0);
    cids.push_back(id.container_type().code());
    if (id.is_root()) {
      // A root container has no creator, so 0 only fills the peer field. The decoder reads it
      // without using it.
      write_varint(cids, 0);
      // The field is shared with the signed counter of non-root containers, hence zigzag even for
      // an index: key index 3 is written as 6.
      write_zigzag_i32(cids, static_cast<int32_t>(enc.keys.reg(std::string(id.name().view()))));
    } else {
      write_varint(cids, enc.peers.reg(id.peer()));
      write_zigzag_i32(cids, id.counter());
    }
  }

  Bytes positions;
  if (!enc.positions.items().empty()) {
    // Each position is stored as the length of the prefix it shares with the one before, plus the
    // remaining bytes. For "abc" then "abd" the lengths are 0 and 2 and the rests are "abc" and
    // "d". The table is in registration order and must stay so, because ops refer to it by index.
    AnyRleEncoder<uint64_t> shared;
    std::vector<ByteView> rests;
    const Bytes* prev = nullptr;
    for (const Bytes& p : enc.positions.items()) {
      size_t s = 0;
      if (prev)
        while (s < prev->size() && s < p.size() && (*prev)[s] == p[s]) ++s;
      shared.append(s);
      rests.push_back(ByteView(p).subspan(s));
      prev = &p;
    }
    Bytes a = shared.finish();
    Bytes b = encode_byte_string_column(rests);
    positions = encode_columns({ByteView(a), ByteView(b)});
  }

  DeltaRleEncoder<uint32_t> col_cid;
  DeltaRleEncoder<int32_t> col_prop;
  AnyRleEncoder<uint8_t> col_vt;
  AnyRleEncoder<uint32_t> col_len;
  // All four columns get one entry per op. The decoder pulls them side by side and refuses a block
  // in which one ends before the others.
  for (const OpRecord& r : ops) {
    col_cid.append(r.container);
    col_prop.append(r.prop);
    col_vt.append(r.value_type);
    col_len.append(r.len);
  }
  // The finished columns are kept in named variables because ByteView only points at their bytes,
  // which must live until encode_columns has run.
  Bytes c0 = col_cid.finish(), c1 = col_prop.finish(), c2 = col_vt.finish(), c3 = col_len.finish();
  Bytes ops_bytes = encode_columns({ByteView(c0), ByteView(c1), ByteView(c2), ByteView(c3)});

  Bytes deletes;
  // Without deletes the section stays empty instead of holding three empty columns. The decoder
  // tests for that and then refuses any op that asks for a delete row.
  if (any_delete) {
    Bytes d0 = del_peer.finish(), d1 = del_ctr.finish(), d2 = del_len.finish();
    deletes = encode_columns({ByteView(d0), ByteView(d1), ByteView(d2)});
  }

  // Header: dependency peers are registered after every operation peer.
  const size_t n = changes.size();
  BoolRleEncoder self_dep;
  AnyRleEncoder<uint64_t> dep_count;
  AnyRleEncoder<uint64_t> dep_peer;
  DeltaOfDeltaEncoder dep_ctr;
  Bytes lens;
  for (size_t i = 0; i < n; ++i) {
    const Change& c = changes[i];
    // The last length is left out because it follows from counter_len. For lengths 3, 2 and 5 only
    // 3 and 2 are written, and decoding gets 10 - 5 = 5.
    if (i + 1 < n) write_varint(lens, c.atom_len());
    ID own(c.id.peer, c.id.counter - 1);
    bool has_self = false;
    uint64_t others = 0;
    for (const ID& d : c.deps) {
      // The common dependency on the peer's own previous op costs a single flag. Only the first
      // match is folded, and a change at counter 0 has no previous op to match. Decoding puts this
      // dependency first, so the order of a change's deps may differ after a round trip.
      if (!has_self && c.id.counter > 0 && d == own) {
        has_self = true;
        continue;
      }
      ++others;
      // May still add peers, which is why the header with the peer table is put together after
      // this loop.
      dep_peer.append(enc.peers.reg(d.peer));
      (void)dep_ctr.append(d.counter);
    }
    self_dep.append(has_self);
    dep_count.append(others);
  }
  DeltaOfDeltaEncoder lamports;
  // The last Lamport is derived when decoding, as lamport_start + lamport_len minus the last
  // length: 100 + 12 - 5 gives 107.
  for (size_t i = 0; i + 1 < n; ++i) (void)lamports.append(changes[i].lamport);

  Bytes header;
  write_varint(header, enc.peers.items().size());
  for (PeerID p : enc.peers.items()) write_u64_le(header, p);
  // The parts of the header follow one another without lengths. A reader finds where one ends only
  // by decoding it with the right count, so neither their order nor their counts can change on one
  // side alone.
  write_bytes(header, lens);
  write_bytes(header, self_dep.finish());
  write_bytes(header, dep_count.finish());
  write_bytes(header, dep_peer.finish());
  write_bytes(header, dep_ctr.finish());
  write_bytes(header, lamports.finish());

  Bytes meta;
  DeltaOfDeltaEncoder ts;
  AnyRleEncoder<uint64_t> msg_len;
  Bytes msgs;
  for (const Change& c : changes) {
    (void)ts.append(c.timestamp);
    // A missing message and an empty one both have length 0, and both decode as no message.
    size_t l = c.message ? c.message->size() : 0;
    msg_len.append(l);
    if (l) msgs.insert(msgs.end(), c.message->begin(), c.message->end());
  }
  write_bytes(meta, ts.finish());
  write_bytes(meta, msg_len.finish());
  write_bytes(meta, msgs);

  Bytes keys;
  // The keys have no count in front, and the reader goes on until the section ends. By now map
  // ops, styles, nested values and root names have all been registered.
  for (const std::string& k : enc.keys.items()) write_byte_string(keys, std::string_view(k));

  const Change& first = changes.front();
  const Change& last = changes.back();
  Bytes out;
  out.reserve(values.size() + ops_bytes.size() + header.size() + 64);
  write_varint(out, static_cast<uint32_t>(first.id.counter));
  // Lengths are differences of ends and starts: a first counter of 5 and a last change ending at
  // 12 give 7.
  write_varint(out, static_cast<uint32_t>(last.ctr_end() - first.id.counter));
  write_varint(out, first.lamport);
  write_varint(out, last.lamport_end() - first.lamport);
  write_varint(out, n);
  write_byte_string(out, ByteView(header));
  write_byte_string(out, ByteView(meta));
  write_byte_string(out, ByteView(cids));
  write_byte_string(out, ByteView(keys));
  write_byte_string(out, ByteView(positions));
  write_byte_string(out, ByteView(ops_bytes));
  write_byte_string(out, ByteView(deletes));
  write_byte_string(out, ByteView(values));
  return out;
}

namespace {

// The numbers at the front of a block and views of its eight sections. The views point into the
// caller's bytes and own nothing, so those bytes must outlive this struct.
struct Fields {
  BlockSummary s;
  ByteView header, meta, cids, keys, positions, ops, deletes, values;
};

// Splits a block without looking inside the sections. With `all` false it stops after the five
// numbers and leaves the views empty, which is enough for a summary.
Result<Fields, ZuvoError> read_fields(ByteView bytes, bool all) {
  ByteReader r(bytes);
  Fields f;
  auto fail = [](const ColumnarError& e) {
    return ZuvoError::DecodeError("Decode block error " + e.description());
  };
  // The order here is the order in the bytes and must match the writes at the end of encode_block.
  ByteView* views[] = {&f.header, &f.meta, &f.cids,    &f.keys,
                       &f.positions, &f.ops, &f.deletes, &f.values};
  // The first slot is null because counter_start is signed and gets a range check of its own
  // instead of a plain store.
  uint32_t* nums[] = {nullptr, &f.s.counter_len, &f.s.lamport_start, &f.s.lamport_len,
                      &f.s.n_changes};
  for (int i = 0; i < 5; ++i) {
    auto v = r.read_varint_u32();
    if (!v) return fail(v.error());
    if (i == 0) {
      // Checked before the cast, since a larger number could not be held by Counter.
      if (*v > static_cast<uint32_t>(std::numeric_limits<Counter>::max()))
        return block_error("counter overflow");
      f.s.counter_start = static_cast<Counter>(*v);
    } else {
      *nums[i] = *v;
    }
  }
  if (!all) return f;
  for (ByteView* v : views) {
    auto b = r.read_byte_string();
    if (!b) return fail(b.error());
    *v = *b;
  }
  return f;
}

// Rebuilds for each change its length, counter, Lamport and dependencies, filling in what the
// encoder left out. On success lens, counters, lamports and deps all have n_changes entries, with
// n_changes at least 1, and there is at least one peer, so callers may index them and use
// peers[0].
Result<BlockHeader, ZuvoError> decode_header_fields(const Fields& f) {
  BlockHeader h;
  h.counter_start = f.s.counter_start;
  h.counter_len = f.s.counter_len;
  h.lamport_start = f.s.lamport_start;
  h.lamport_len = f.s.lamport_len;
  const uint64_t n = f.s.n_changes;
  if (n == 0) return block_error("empty change block");
  ByteReader r(f.header);
  auto p = r.read_varint();
  if (!p) return block_error("invalid peer table");
  // Done before the multiplication below, which could otherwise wrap and make a huge count look
  // small.
  if (*p > std::numeric_limits<uint64_t>::max() / 8) return block_error("peer length overflow");
  if (*p == 0 || *p * 8 > r.remaining()) return block_error("invalid peer table");
  h.peers.reserve(*p);
  // The size check above guarantees 8 bytes for each peer, so the result is dereferenced without a
  // test.
  for (uint64_t i = 0; i < *p; ++i) h.peers.push_back(*r.read_u64_le());
  // Every change but the last has a length varint of at least one byte.
  if (n - 1 > r.remaining()) return block_error("invalid counter length");
  // n comes from the input, but the check above ties it to the bytes that are left, so it cannot
  // ask for memory out of proportion to the block.
  h.lens.reserve(n);
  uint64_t sum = 0;
  for (uint64_t i = 0; i + 1 < n; ++i) {
    auto l = r.read_varint_u32();
    if (!l) return block_error("invalid counter length");
    sum += *l;
    if (sum > std::numeric_limits<uint32_t>::max()) return block_error("counter length overflow");
    h.lens.push_back(*l);
  }
  if (sum > h.counter_len) return block_error("invalid counter length");
  // The length the encoder omitted is whatever the others leave over. If nothing is left it
  // becomes 0, which the loop below refuses along with any other empty change.
  h.lens.push_back(static_cast<uint32_t>(h.counter_len - sum));
  // Kept in 64 bits so that passing Counter's maximum is seen rather than wrapped. A start of 5
  // with lengths 3 and 2 gives counters 5 and 8 and an end of 10.
  int64_t ctr = h.counter_start;
  h.counters.reserve(n);
  for (uint32_t l : h.lens) {
    if (l == 0) return block_error("invalid counter length");
    h.counters.push_back(static_cast<Counter>(ctr));
    ctr += l;
    if (ctr > std::numeric_limits<Counter>::max()) return block_error("counter overflow");
  }

  ByteView rest = r.rest();
  BoolRleDecoder self_dec(rest);
  auto self = self_dec.decode_n(n);
  if (!self) return block_error("invalid deps");
  // Each column begins where the previous decoder stopped, so they must be decoded in exactly this
  // order, each with its full count.
  rest = rest.subspan(self_dec.position());
  AnyRleDecoder<uint64_t> count_dec(rest);
  auto counts = count_dec.decode_n(n);
  if (!counts) return block_error("invalid deps");
  rest = rest.subspan(count_dec.position());
  uint64_t total = 0;
  for (uint64_t c : *counts) {
    total += c;
    // A dependency costs at least one bit of the counter column.
    if (total > 8 * f.header.size() + 8) return block_error("invalid deps");
  }
  AnyRleDecoder<uint64_t> peer_dec(rest);
  auto dep_peers = peer_dec.decode_n(total);
  if (!dep_peers) return block_error("invalid deps");
  rest = rest.subspan(peer_dec.position());
  ByteView after;
  auto dep_ctrs = decode_delta_of_delta<int32_t>(rest, total, &after);
  if (!dep_ctrs) return block_error("invalid deps");
  rest = after;
  auto lps = decode_delta_of_delta<uint32_t>(rest, n - 1, &after);
  if (!lps) return block_error("invalid lamport");

  h.deps.resize(n);
  // Runs on across the changes, because the peers and counters of the other dependencies are
  // stored flat. With counts 2, 0, 1 the first change takes entries 0 and 1 and the third takes
  // entry 2.
  size_t k = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if ((*self)[i]) {
      if (h.counters[i] == std::numeric_limits<Counter>::min())
        return block_error("invalid self dependency");
      h.deps[i].push_back(ID(h.peers[0], h.counters[i] - 1));
    }
    for (uint64_t j = 0; j < (*counts)[i]; ++j, ++k) {
      if ((*dep_peers)[k] >= h.peers.size()) return block_error("invalid peer index");
      h.deps[i].push_back(ID(h.peers[(*dep_peers)[k]], (*dep_ctrs)[k]));
    }
  }
  h.lamports = std::move(*lps);
  // Signed 64-bit arithmetic makes a last length larger than lamport_start + lamport_len come out
  // negative, where it is refused, instead of wrapping to a large Lamport.
  int64_t last = static_cast<int64_t>(h.lamport_start) + h.lamport_len - h.lens.back();
  if (last < 0 || last > std::numeric_limits<Lamport>::max()) return block_error("invalid lamport");
  h.lamports.push_back(static_cast<Lamport>(last));
  // With room for the whole counter_len above every Lamport, adding the length of any change in
  // the block cannot overflow later.
  for (Lamport l : h.lamports)
    if (static_cast<uint64_t>(l) + h.counter_len > std::numeric_limits<Lamport>::max())
      return block_error("invalid lamport");
  return h;
}

}  // namespace

// Reads only the leading numbers. Success says that they parse and that there is at least one
// change, not that the sections behind them are well formed.
Result<BlockSummary, ZuvoError> decode_block_summary(ByteView bytes) {
  auto f = read_fields(bytes, false);
  if (!f) return f.error();
  if (f->s.n_changes == 0) return block_error("empty change block");
  return f->s;
}

// Splits off all sections but decodes only the header, so errors in ops, keys or values are not
// found here.
Result<BlockHeader, ZuvoError> decode_block_header(ByteView bytes) {
  auto f = read_fields(bytes, true);
  if (!f) return f.error();
  return decode_header_fields(*f);
}

namespace {

// The first place in `sorted` whose counter is not below `ctr`, looked for from `hint` on (where
// the last search ended) when it lies ahead, as it mostly does.
size_t lower_bound_from(const std::vector<std::pair<Counter, uint32_t>>& sorted, size_t hint,
                        Counter ctr) {
  auto below = [](const std::pair<Counter, uint32_t>& e, Counter c) { return e.first < c; };
  // The hint is usable only if the entry just before it is below ctr. As the list is sorted,
  // everything earlier is then below it too. Otherwise the search starts over from 0.
  if (hint > sorted.size() || (hint > 0 && sorted[hint - 1].first >= ctr)) hint = 0;
  // Tries four entries in a row before the binary search, as the answer is usually close. From
  // hint 2 with the match at 3, it returns on the second step.
  for (int step = 0; step < 4; ++step, ++hint)
    if (hint == sorted.size() || sorted[hint].first >= ctr) return hint;
  return static_cast<size_t>(std::lower_bound(sorted.begin() + hint, sorted.end(), ctr, below) -
                             sorted.begin());
}

template <bool kBuild>
using DecodedBlock = std::conditional_t<kBuild, BlockChanges, BlockOutline>;

// Decodes a block into its changes (kBuild) or only checks it and outlines it (BlockOutline).
// One body serves both so that the two accept and refuse exactly the same bytes.
template <bool kBuild>
Result<DecodedBlock<kBuild>, ZuvoError> decode_block_as(ByteView bytes) {
  auto f = read_fields(bytes, true);
  if (!f) return f.error();
  auto hr = decode_header_fields(*f);
  if (!hr) return hr.error();
  BlockHeader& h = *hr;
  const size_t n = h.lens.size();
  const PeerID peer = h.peers[0];

  DecodedBlock<kBuild> out;
  if constexpr (kBuild) {
    out.changes.resize(n);
  } else {
    // A change without dependencies counts 4, one with three counts 12. The op loop adds each op's
    // share to this.
    out.estimate = 0;
    for (size_t i = 0; i < n; ++i)
      out.estimate += std::max<uint32_t>(4, 4 * static_cast<uint32_t>(h.deps[i].size()));
  }
  {
    // The meta section holds timestamps, then message lengths, then the message bytes, each
    // starting where the previous decoder stopped.
    auto ts = DeltaOfDeltaDecoder::open(f->meta);
    if (!ts) return corrupt();
    auto times = ts->decode_n<int64_t>(n);
    if (!times) return corrupt();
    AnyRleDecoder<uint64_t> len_dec(ts->rest());
    auto lens = len_dec.decode_n(n);
    if (!lens) return corrupt();
    ByteView msgs = len_dec.rest();
    size_t off = 0;
    for (size_t i = 0; i < n; ++i) {
      if constexpr (kBuild) {
        Change& c = out.changes[i];
        c.id = ID(peer, h.counters[i]);
        c.lamport = h.lamports[i];
        // Moved out only when building. An outline returns the header itself at the end, so its
        // deps must stay whole.
        c.deps = std::move(h.deps[i]);
        c.timestamp = (*times)[i];
      }
      uint64_t l = (*lens)[i];
      if (l == 0) continue;
      // `off` never passes the size of msgs, so the subtraction cannot wrap, and comparing with
      // what is left avoids an overflow in off + l.
      if (l > msgs.size() - off) return corrupt();
      std::string_view m(reinterpret_cast<const char*>(msgs.data() + off), l);
      // Each message is checked by itself, so a character split between two messages is refused
      // even if the joined bytes would be valid.
      if (!is_valid_utf8(m)) return corrupt();
      if constexpr (kBuild) out.changes[i].message = std::string(m);
      off += l;
    }
  }

  std::vector<std::string> keys;
  {
    ByteReader r(f->keys);
    while (!r.at_end()) {
      auto k = read_utf8_string(r);
      if (!k) return k.error();
      keys.emplace_back(*k);
    }
  }

  std::vector<Bytes> positions;
  if (!f->positions.empty()) {
    auto cols = decode_columns(f->positions, 2);
    if (!cols) return column_error(cols.error());
    auto shared = decode_any_rle<uint64_t>((*cols)[0], f->positions.size() * 8 + 8);
    if (!shared) return column_error(shared.error());
    auto rests = decode_byte_string_column((*cols)[1]);
    if (!rests) return column_error(rests.error());
    if (shared->size() != rests->size()) return corrupt();
    for (size_t i = 0; i < rests->size(); ++i) {
      Bytes p;
      if (i > 0) {
        // A prefix longer than the previous position would read past its end. The first position
        // has nothing before it, so only 0 is accepted there.
        if ((*shared)[i] > positions.back().size()) return corrupt();
        p.assign(positions.back().begin(), positions.back().begin() + (*shared)[i]);
      } else if ((*shared)[i] != 0) {
        return corrupt();
      }
      p.insert(p.end(), (*rests)[i].begin(), (*rests)[i].end());
      positions.push_back(std::move(p));
    }
  }

  {
    ByteReader r(f->cids);
    auto count = r.read_varint();
    // A container takes at least five bytes, one for each of the fields read below, so a count
    // above remaining / 5 cannot be true. This also bounds the reserve.
    if (!count || *count > r.remaining() / 5) return corrupt();
    out.containers.reserve(*count);
    for (uint64_t i = 0; i < *count; ++i) {
      auto items = r.read_varint();
      auto is_root = r.read_bool();
      auto kind = r.read_u8();
      auto pidx = r.read_varint();
      auto k = r.read_zigzag_i32();
      if (!items || *items != 4 || !is_root || !kind || !pidx || !k) return corrupt();
      ContainerType type = ContainerType::from_code(*kind);
      if (*is_root) {
        // Root names are looked up in the key table, which is why the keys section is decoded
        // before this one although it comes later in the block.
        if (*k < 0 || static_cast<size_t>(*k) >= keys.size()) return corrupt();
        out.containers.push_back(ContainerID::root(InternalString(keys[*k]), type));
      } else {
        if (*pidx >= h.peers.size()) return corrupt();
        out.containers.push_back(ContainerID::normal(h.peers[*pidx], *k, type));
      }
    }
  }

  auto cols = decode_columns(f->ops, 4);
  if (!cols) return column_error(cols.error());
  DeltaRleDecoder<uint32_t> col_cid((*cols)[0]);
  DeltaRleDecoder<int32_t> col_prop((*cols)[1]);
  AnyRleDecoder<uint8_t> col_vt((*cols)[2]);
  AnyRleDecoder<uint32_t> col_len((*cols)[3]);

  // Left unset when the block has no delete section, and an op that needs a row is then refused.
  std::optional<DeltaRleDecoder<uint32_t>> del_peer;
  std::optional<DeltaRleDecoder<int32_t>> del_ctr;
  std::optional<DeltaRleDecoder<int64_t>> del_len;
  std::vector<ByteView> del_cols;
  if (!f->deletes.empty()) {
    auto d = decode_columns(f->deletes, 3);
    if (!d) return column_error(d.error());
    del_cols = std::move(*d);
    del_peer.emplace(del_cols[0]);
    del_ctr.emplace(del_cols[1]);
    del_len.emplace(del_cols[2]);
  }

  // The values section holds every text of the block: one chunk of its size takes them all.
  internal::TextArena arena(kBuild ? f->values.size() : 0);
  // Moves through the values op by op. Values are not marked with their owner, so every branch
  // below must consume exactly the bytes of its op or all later ones would be misread.
  ByteReader vr(f->values);
  // Ops per block are bounded so that a few bytes of runs cannot make us build millions of ops.
  const uint64_t max_ops = std::max<uint64_t>(65536, 64 * static_cast<uint64_t>(bytes.size()));
  uint64_t n_ops = 0;
  size_t ci = 0;
  // Values name keys by index and child containers by the op's own id: one context serves every
  // op, reading the counter of the op at hand.
  Counter op_ctr = 0;
  // The returned pointer goes into `keys`, which does not change from here on. An index outside
  // the table gives null.
  auto key_at = [&](uint64_t i) -> const std::string* {
    return i < keys.size() ? &keys[i] : nullptr;
  };
  // A container made by an op takes the counter of the element that holds it: element 2 of an op
  // at counter 40 gets counter 42.
  auto child_id = [&](uint64_t i, ContainerType t) {
    return ContainerID::normal(peer, op_ctr + static_cast<Counter>(i), t);
  };
  TypedValueContext tctx{key_at, child_id};
  // Outlining: the containers an op creates, under the op's own container. A container the
  // block creates is mostly also one its later ops act on, so it is looked for among the
  // containers the block names that its own ops created, ordered by counter (the order in
  // which the ops first act on them, mostly).
  [[maybe_unused]] std::vector<std::pair<Counter, uint32_t>> own;
  if constexpr (!kBuild) {
    // The block's counters form a half-open range, computed in 64 bits. A container of this peer
    // outside it was created by another block and is left out.
    const int64_t first = h.counter_start;
    const int64_t last = first + h.counter_len;
    for (uint32_t i = 0; i < out.containers.size(); ++i) {
      const ContainerID& c = out.containers[i];
      if (!c.is_root() && c.peer() == peer && c.counter() >= first && c.counter() < last)
        own.emplace_back(c.counter(), i);
    }
    if (!std::is_sorted(own.begin(), own.end())) std::sort(own.begin(), own.end());
  }
  uint32_t op_cid = 0;
  // Outlining: where the last child was found among `own`. Children come in counter order, so
  // the next one is mostly found right after it.
  [[maybe_unused]] size_t own_at = 0;
  [[maybe_unused]] std::vector<TypedElementContainer> element_containers;
  [[maybe_unused]] auto created = [&](uint64_t i, ContainerType t) {
    if constexpr (!kBuild) {
      // The child starts without an index into the block's container table and gets one only if
      // the block names that container too.
      BlockOutline::Child child{child_id(i, t), op_cid};
      const Counter ctr = child.id.counter();
      own_at = lower_bound_from(own, own_at, ctr);
      // Entries can share a counter and differ in type, so the full id is compared over all of
      // them.
      for (size_t k = own_at; k < own.size() && own[k].first == ctr; ++k) {
        if (out.containers[own[k].second] == child.id) {
          child.index = own[k].second;
          break;
        }
      }
      out.children.push_back(std::move(child));
    }
  };

  int64_t counter = h.counter_start;
  const int64_t end = static_cast<int64_t>(h.counter_start) + h.counter_len;
  // The next value of an op column: 1, or 0 at the column's end, or -1 with the column's error
  // in `column_failure`. Values inside a run are read without building a result.
  std::optional<ColumnarError> column_failure;
  auto pull = [&](auto& column, auto& value) -> int {
    if (column.try_next(value)) [[likely]]
      return 1;
    auto got = column.next();
    if (!got) {
      column_failure = std::move(got.error());
      return -1;
    }
    if (!*got) return 0;
    value = **got;
    return 1;
  };
  for (;;) {
    uint32_t cid_at = 0;
    int32_t pr = 0;
    uint8_t raw_vt = 0;
    uint32_t ln = 0;
    int has_cid = 0, has_prop = 0, has_vt = 0, has_len = 0;
    // The columns are pulled from left to right and the first failure ends the chain, so
    // column_failure holds the error of that column.
    if ((has_cid = pull(col_cid, cid_at)) < 0 || (has_prop = pull(col_prop, pr)) < 0 ||
        (has_vt = pull(col_vt, raw_vt)) < 0 || (has_len = pull(col_len, ln)) < 0)
      return column_error(*column_failure);
    if (!has_cid || !has_prop || !has_vt || !has_len) {
      // All four columns have to end on the same row. Some ending earlier means that rows no
      // longer line up.
      if (has_cid || has_prop || has_vt || has_len) {
        return ColumnarError::ColumnarDecode("op columns differ in length").to_zuvo_error();
      }
      break;
    }
    // ci reaches n once every change is full. Checking it here refuses surplus ops and keeps the
    // indexing of changes and counters below in range.
    if (++n_ops > max_ops || ci >= n) return corrupt();
    if (cid_at >= out.containers.size()) return corrupt();
    const ContainerID& container = out.containers[cid_at];
    // The branches go by the low 7 bits, while carried ops keep raw_vt, so encoding them again
    // gives the same value_type.
    const uint8_t kind = raw_vt & 0x7f;
    // Built in place: a failure below drops the whole block anyway.
    [[maybe_unused]] Op* op = nullptr;
    if constexpr (kBuild) {
      // The pointer holds only until the next op is added to this change, so it must not be kept
      // beyond this turn of the loop.
      op = &out.changes[ci].ops.emplace_back();
      op->counter = static_cast<Counter>(counter);
      op->container = cid_at;
    } else {
      // Only neighbouring repeats are dropped: ops on containers 3, 3, 1, 3 give 3, 1, 3.
      if (out.op_containers.empty() || out.op_containers.back() != cid_at)
        out.op_containers.push_back(cid_at);
    }
    // Must be set before any value of this op is read, since child ids are computed from it
    // through a reference.
    op_ctr = static_cast<Counter>(counter);
    op_cid = cid_at;
    const ContainerKind ck = container.container_type().kind();
    // Outlining: the op's atoms and its share of the block estimate.
    [[maybe_unused]] uint32_t atoms = 1;
    [[maybe_unused]] uint32_t estimate = 0;

    auto raw_prefix = [&]() {
      Bytes b;
      put_i32_le(b, pr);
      return b;
    };

    // Tested before the container kind, so an op of a later kind passes through on any container.
    // Its length prefix says how far to skip.
    if (kind > kRawTreeMove) {
      auto payload = vr.read_byte_string();
      if (!payload) return corrupt();
      if constexpr (kBuild) {
        Bytes b = raw_prefix();
        b.insert(b.end(), payload->begin(), payload->end());
        op->content = RawOp{raw_vt, std::move(b)};
      } else {
        estimate = internal::raw_op_estimate(ck, raw_vt);
      }
    } else if (ck == ContainerKind::Map && (kind == kZuvoValue || kind == kDeleteOnce)) {
      // The sign is tested first because a negative prop would turn into a huge index in the cast.
      const std::string* key = pr >= 0 ? key_at(static_cast<uint64_t>(pr)) : nullptr;
      if (!key) return corrupt();
      if constexpr (kBuild) {
        MapSet m{InternalString(*key), std::nullopt};
        if (kind == kZuvoValue) {
          auto v = read_typed_value(vr, tctx);
          if (!v) return v.error();
          m.value = std::move(*v);
        }
        op->content = std::move(m);
      } else {
        if (kind == kZuvoValue) {
          TypedValueHead v;
          if (!check_typed_value(vr, keys.size(), v)) return corrupt();
          // Kind 9 is a value that is itself a new container. A map op has a single atom, so the
          // child's offset is 0.
          if (v.kind == 9) created(0, ContainerType::from_code(v.container_code));
        }
        estimate = 3;
      }
    } else if (ck == ContainerKind::List && kind == kZuvoValue) {
      if constexpr (kBuild) {
        auto v = read_typed_value(vr, tctx);
        if (!v) return v.error();
        const ZuvoListValue* l = v->as_list();
        if (!l || pr < 0) return corrupt();
        op->content = ListInsert{*l, static_cast<uint32_t>(pr)};
      } else {
        uint64_t len = 0;
        TypedValueHead v;
        // The vector is shared by all ops to save allocations, so entries of the previous insert
        // must be cleared.
        element_containers.clear();
        if (!check_typed_value(vr, keys.size(), v, &element_containers, &len)) return corrupt();
        for (const TypedElementContainer& e : element_containers)
          created(e.index, ContainerType::from_code(e.code));
        if (v.kind != 7 || pr < 0) return corrupt();
        // Each inserted element is one atom: three elements take three counters and add 12 to the
        // estimate.
        atoms = static_cast<uint32_t>(len);
        estimate = static_cast<uint32_t>(len) * 4;
      }
    } else if ((ck == ContainerKind::List || ck == ContainerKind::Text) && kind == kDeleteSeq) {
      if (!del_peer) return corrupt();
      // All three columns advance together, whatever happens next, so that one delete op always
      // uses one whole row.
      auto dp = del_peer->next();
      auto dc = del_ctr->next();
      auto dl = del_len->next();
      if (!dp) return column_error(dp.error());
      if (!dc) return column_error(dc.error());
      if (!dl) return column_error(dl.error());
      if (!*dp || !*dc || !*dl || **dp >= h.peers.size()) return corrupt();
      ListDelete d{ID(h.peers[**dp], **dc), pr, **dl};
      // A zero length deletes nothing, and the smallest int64_t has no positive counterpart, so
      // its size could not be expressed.
      if (d.signed_len == 0 || d.signed_len == std::numeric_limits<int64_t>::min()) return corrupt();
      if constexpr (kBuild) {
        op->content = d;
      } else {
        atoms = static_cast<uint32_t>(d.len());
        estimate = 8;
      }
    } else if (ck == ContainerKind::Text && kind == kStr) {
      auto s = read_utf8_string(vr);
      if (!s) return s.error();
      if (pr < 0) return corrupt();
      if constexpr (kBuild) {
        TextInsert t;
        t.slice = arena.append(*s);
        // Text is counted in Unicode scalars, not bytes: "né" takes 3 bytes but 2 atoms. The
        // length column is checked against this number.
        t.unicode_len = internal::utf8_scalar_count(*s);
        t.pos = static_cast<uint32_t>(pr);
        op->content = std::move(t);
      } else {
        // Atoms count scalars as in the built form, while the estimate goes by bytes.
        atoms = static_cast<uint32_t>(internal::utf8_scalar_count(*s));
        estimate = static_cast<uint32_t>(s->size());
      }
    } else if (ck == ContainerKind::Text && kind == kMarkStart) {
      auto info = vr.read_u8();
      auto span = vr.read_varint_u32();
      auto k = vr.read_varint();
      if (!info || !span || !k || pr < 0) return corrupt();
      const std::string* key = key_at(*k);
      if (!key) return corrupt();
      [[maybe_unused]] ZuvoValue value;
      if constexpr (kBuild) {
        auto v = read_typed_value(vr, tctx);
        if (!v) return v.error();
        value = std::move(*v);
      } else {
        TypedValueHead v;
        if (!check_typed_value(vr, keys.size(), v)) return corrupt();
      }
      // Added in 64 bits so that the check below sees the overflow: 2147483647 + 3000000000 is
      // 5147483647, above the 32-bit limit.
      uint64_t e = static_cast<uint64_t>(pr) + *span;
      if (e > std::numeric_limits<uint32_t>::max()) return corrupt();
      if constexpr (kBuild) {
        op->content = StyleStart{static_cast<uint32_t>(pr), static_cast<uint32_t>(e),
                                 InternalString(*key), std::move(value), *info};
      } else {
        estimate = 10;
      }
    } else if (ck == ContainerKind::Text && kind == kNull) {
      if constexpr (kBuild) {
        op->content = StyleEnd{};
      } else {
        estimate = 1;
      }
    } else if ((ck == ContainerKind::Counter && (kind == kI64 || kind == kF64)) ||
               (ck == ContainerKind::MovableList && (kind == kListMove || kind == kListSet)) ||
               (ck == ContainerKind::Tree && kind == kRawTreeMove) ||
               (ck == ContainerKind::Unknown && kind != kTreeMove)) {
      // Carried ops: translate table indices into a table-free payload.
      Bytes b = raw_prefix();
      // Marks where the bytes to be copied unchanged begin. Kinds without table indices leave it
      // alone, so their value is copied after the switch. Kinds that were translated into `b` move
      // it to the reader's position, so nothing is copied twice.
      size_t start = vr.position();
      bool ok = true;
      switch (kind) {
        case kNull: case kTrue: case kFalse: case kDeleteOnce: case kDeleteSeq:
          // The first four kinds have no value bytes. kDeleteSeq is refused because its row lies
          // in the delete columns, which this path does not read.
          ok = kind != kDeleteSeq;
          break;
        case kI64: case kDeltaInt: ok = vr.read_sleb128().has_value(); break;
        case kF64: ok = vr.read_f64_be().has_value(); break;
        case kStr: ok = read_utf8_string(vr).has_value(); break;
        case kBinary: ok = vr.read_byte_string().has_value(); break;
        case kContainerType: ok = vr.read_varint().has_value(); break;
        case kListMove: {
          auto from = vr.read_varint();
          auto pi = vr.read_varint();
          auto lp = vr.read_varint();
          if (!from || !pi || !lp || *pi >= h.peers.size()) return corrupt();
          write_varint(b, *from);
          // The full peer id replaces the index, because the payload may later be encoded into a
          // block with another peer table. write_raw makes the reverse step.
          write_u64_le(b, h.peers[*pi]);
          write_varint(b, *lp);
          start = vr.position();
          break;
        }
        case kListSet: {
          auto pi = vr.read_varint();
          auto lp = vr.read_varint();
          if (!pi || !lp || *pi >= h.peers.size()) return corrupt();
          auto v = read_typed_value(vr, tctx);
          if (!v) return v.error();
          write_u64_le(b, h.peers[*pi]);
          write_varint(b, *lp);
          write_record_value(b, *v);
          start = vr.position();
          break;
        }
        case kRawTreeMove: {
          auto sp = vr.read_varint();
          auto sc = vr.read_varint();
          auto pos = vr.read_varint();
          auto none = vr.read_bool();
          if (!sp || !sc || !pos || !none || *sp >= h.peers.size() || *pos >= positions.size())
            return corrupt();
          write_u64_le(b, h.peers[*sp]);
          write_varint(b, *sc);
          // The whole position is stored, with its shared prefix already restored, so it no longer
          // depends on its neighbours in the table.
          write_byte_string(b, ByteView(positions[*pos]));
          b.push_back(*none ? 1 : 0);
          if (!*none) {
            auto pp = vr.read_varint();
            auto pc = vr.read_varint();
            if (!pp || !pc || *pp >= h.peers.size()) return corrupt();
            write_u64_le(b, h.peers[*pp]);
            write_varint(b, *pc);
          }
          start = vr.position();
          break;
        }
        default:
          ok = false;
      }
      if (!ok) return corrupt();
      if constexpr (kBuild) {
        ByteView plain = f->values.subspan(start, vr.position() - start);
        b.insert(b.end(), plain.begin(), plain.end());
        op->content = RawOp{raw_vt, std::move(b)};
      } else {
        (void)start;
        estimate = internal::raw_op_estimate(ck, raw_vt);
      }
    } else {
      return corrupt();
    }

    if constexpr (kBuild) {
      // The length column repeats what the op's content already says, and a difference is refused.
      // Zero is refused too, so each op moves the counter forward.
      if (ln == 0 || op->atom_len() != ln) return corrupt();
    } else {
      if (ln == 0 || atoms != ln) return corrupt();
      out.estimate += estimate;
    }
    counter += ln;
    // An op has to lie inside one change. For a change at counter 5 with length 3, ops of length 2
    // and 1 fill it and ci moves on, while 2 and 2 would reach 9, past its end at 8, and are
    // refused.
    const int64_t change_end = static_cast<int64_t>(h.counters[ci]) + h.lens[ci];
    if (counter > change_end || counter > end) return corrupt();
    if (counter == change_end) ++ci;
  }
  // Every change must be filled and every value byte used, so leftovers of either kind make the
  // block corrupt.
  if (ci != n || !vr.at_end()) return corrupt();
  // The delete ops must have used up the rows: one more pull from the peer column has to report
  // its end.
  if (del_peer) {
    auto more = del_peer->next();
    if (!more || *more) return corrupt();
  }
  // Moved last, since the loop reads peers, counters and lengths from h up to its final turn.
  if constexpr (!kBuild) out.header = std::move(h);
  return out;
}

}  // namespace

Result<BlockChanges, ZuvoError> decode_block(ByteView bytes) {
  return decode_block_as<true>(bytes);
}

Result<BlockOutline, ZuvoError> outline_block(ByteView bytes) {
  return decode_block_as<false>(bytes);
}

}  // namespace zuvo::encoding
