// Writing change blocks (format in change_block_format.h).
#include <string>
#include <unordered_map>
#include <variant>

#include "zuvo/encoding/change_block.h"
#include "change_block_format.h"
#include "zuvo/encoding/value_codec.h"
#include "zuvo/columnar/columnar.h"

namespace zuvo::encoding {
namespace {

using namespace block_format;

// Maps values to dense indices in order of first sight. index_ finds the index of a known value
// and items_ keeps the values in index order, so items()[i] is the value that got index i.
template <typename T, typename H = std::hash<T>>
class ValueRegister {
 public:
  uint32_t reg(const T& v) {
    // The size is taken before the push, so it equals the slot the new value will fill.
    // Registering A, B, A returns 0, 1, 0 and leaves two items.
    auto [it, fresh] = index_.try_emplace(v, static_cast<uint32_t>(items_.size()));
    if (fresh) items_.push_back(v);
    return it->second;
  }
  const std::vector<T>& items() const { return items_; }

 private:
  std::unordered_map<T, uint32_t, H> index_;
  std::vector<T> items_;
};

// Hashes the content of the byte vector through a string view, without copying it, so equal
// positions share one table entry.
struct ByteVecHash {
  size_t operator()(const Bytes& b) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

// The tables of the block being written: each peer, key, container and position once, in order
// of first registration.
struct Tables {
  ValueRegister<PeerID> peers;
  ValueRegister<std::string> keys;
  ValueRegister<ContainerID, ContainerIDHash> cids;
  ValueRegister<Bytes, ByteVecHash> positions;
  // Handed to write_typed_value so that keys inside nested values land in the same key table as
  // map keys. It captures this, so a Tables object must stay where it was built: a copy's function
  // would still register into the original's keys.
  std::function<uint32_t(std::string_view)> key_fn = [this](std::string_view k) {
    return keys.reg(std::string(k));
  };

  // Re-registers a carried op's peers and positions; false when the payload is not well formed
  // (then it is written as it is).
  bool write_raw(Bytes& out, uint8_t kind, ByteView payload) {
    ByteReader r(payload);
    // The rewritten payload is gathered here and appended to out at the end, so a failed read
    // leaves out untouched and the caller can still append the original bytes.
    Bytes tmp;
    // The top bit is masked off for choosing the case, while the ops column keeps the kind as it
    // came.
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
      // The value is parsed and written again rather than copied, because its keys have to become
      // indices into this block's key table.
      case kListSet: {
        auto peer = r.read_u64_le();
        auto lp = r.read_varint();
        if (!peer || !lp) return false;
        auto v = read_record_value(r);
        if (!v) return false;
        write_varint(tmp, peers.reg(*peer));
        write_varint(tmp, *lp);
        write_typed_value(tmp, *v, key_fn);
        break;
      }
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
        // A parent peer and counter follow in the payload only when the flag says there is a
        // parent.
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
        // Kinds above the last known one get a length prefix, so their extent can be found without
        // knowing their layout. For example kind 0x91 masks to 17, which is above 16. Known kinds
        // that reach this branch are copied without a prefix.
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

// One row of the op columns. Rows follow the order of the ops, which is also the order of their
// payloads in values_, so the two can be walked in step.
struct OpRecord {
  uint32_t container;
  int32_t prop;
  uint8_t value_type;
  uint32_t len;
};

// One block being written, a section at a time. Sections register peers, keys and containers
// as they go, and the tables are written last, so the sections are written in this order: ops
// (with their values and deletions), the container table, positions, op columns, the header
// (dependency peers are registered after every operation peer), change meta and keys.
class BlockWriter {
 public:
  // Needs at least one change, since front() is read here and in write(). The block's peer is
  // registered before anything else and so always has index 0.
  BlockWriter(std::span<const Change> changes, std::span<const ContainerID> containers)
      : changes_(changes), containers_(containers) {
    t_.peers.reg(changes.front().id.peer);
  }

  Bytes write() {
    for (const Change& c : changes_)
      for (const Op& op : c.ops) add_op(op);
    // Registers root names as keys and creators as peers, so it has to run before header_section
    // writes the peer table and before the keys are written. An entry added later would have an
    // index beyond the table already written.
    const Bytes cids = container_table();
    const Bytes positions = position_table();
    const Bytes ops = op_columns();
    const Bytes deletes = delete_columns();
    const Bytes header = header_section();
    const Bytes meta = change_meta();
    Bytes keys;
    for (const std::string& k : t_.keys.items()) write_byte_string(keys, std::string_view(k));

    const Change& first = changes_.front();
    const Change& last = changes_.back();
    Bytes out;
    out.reserve(values_.size() + ops.size() + header.size() + 64);
    write_varint(out, static_cast<uint32_t>(first.id.counter));
    // Stored as a distance from the start: changes at counters 10 and 13 with lengths 3 and 2 give
    // start 10 and length 5.
    write_varint(out, static_cast<uint32_t>(last.ctr_end() - first.id.counter));
    write_varint(out, first.lamport);
    write_varint(out, last.lamport_end() - first.lamport);
    write_varint(out, changes_.size());
    write_byte_string(out, ByteView(header));
    write_byte_string(out, ByteView(meta));
    write_byte_string(out, ByteView(cids));
    write_byte_string(out, ByteView(keys));
    write_byte_string(out, ByteView(positions));
    write_byte_string(out, ByteView(ops));
    write_byte_string(out, ByteView(deletes));
    write_byte_string(out, ByteView(values_));
    return out;
  }

 private:
  // The op's record for the op columns, its value into the values section, a deletion's id
  // span into the delete columns.
  void add_op(const Op& op) {
    // op.container indexes containers_ and must be within it. The block gets its own container
    // index, by first use. The kNull type and prop 0 stand unless a branch below replaces them.
    OpRecord rec{t_.cids.reg(containers_[op.container]), 0, kNull, op.atom_len()};
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, MapSet>) {
            rec.prop = static_cast<int32_t>(t_.keys.reg(std::string(x.key.view())));
            if (x.value) {
              rec.value_type = kZuvoValue;
              write_typed_value(values_, *x.value, t_.key_fn);
            } else {
              // A map op without a value is a deletion, told apart by its type alone; nothing goes
              // into values_.
              rec.value_type = kDeleteOnce;
            }
          } else if constexpr (std::is_same_v<T, ListInsert>) {
            rec.prop = static_cast<int32_t>(x.pos);
            rec.value_type = kZuvoValue;
            values_.push_back(7);
            write_varint(values_, x.values.size());
            for (const ZuvoValue& v : x.values) write_typed_value(values_, v, t_.key_fn);
          } else if constexpr (std::is_same_v<T, TextInsert>) {
            rec.prop = static_cast<int32_t>(x.pos);
            rec.value_type = kStr;
            write_byte_string(values_, x.slice.view());
          } else if constexpr (std::is_same_v<T, ListDelete>) {
            rec.prop = static_cast<int32_t>(x.pos);
            // The deleted span goes to the three delete columns instead of values_, one row per
            // deletion in op order.
            rec.value_type = kDeleteSeq;
            any_delete_ = true;
            del_peer_.append(t_.peers.reg(x.id_start.peer));
            del_ctr_.append(x.id_start.counter);
            del_len_.append(x.signed_len);
          } else if constexpr (std::is_same_v<T, StyleStart>) {
            rec.prop = static_cast<int32_t>(x.start);
            rec.value_type = kMarkStart;
            values_.push_back(x.info);
            // The end is kept relative to the start, which is already in prop: a style over 5 to 9
            // stores prop 5 and 4 here.
            write_varint(values_, x.end - x.start);
            write_varint(values_, t_.keys.reg(std::string(x.key.view())));
            write_typed_value(values_, x.value, t_.key_fn);
          } else if constexpr (std::is_same_v<T, StyleEnd>) {
            rec.prop = 0;
            rec.value_type = kNull;
          } else if constexpr (std::is_same_v<T, RawOp>) {
            rec.value_type = x.kind;
            ByteView all(x.bytes);
            // The first four bytes of a carried op are its prop, little endian: 05 01 00 00 gives
            // 261. With fewer than four bytes prop stays 0 and they all go on as payload.
            if (all.size() >= 4) {
              uint32_t u = 0;
              for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(all[i]) << (8 * i);
              rec.prop = static_cast<int32_t>(u);
              all = all.subspan(4);
            }
            if (!t_.write_raw(values_, x.kind, all)) write_bytes(values_, all);
          }
        },
        op.content);
    ops_.push_back(rec);
  }

  // Root names go to the key table, creators to the peer table.
  Bytes container_table() {
    Bytes cids;
    write_varint(cids, t_.cids.items().size());
    for (const ContainerID& id : t_.cids.items()) {
      write_varint(cids, 4);
      cids.push_back(id.is_root() ? 1 : 0);
      cids.push_back(id.container_type().code());
      if (id.is_root()) {
        write_varint(cids, 0);
        // The same signed field holds a key index for a root and a counter for other containers;
        // the root flag written earlier tells which.
        write_zigzag_i32(cids, static_cast<int32_t>(t_.keys.reg(std::string(id.name().view()))));
      } else {
        write_varint(cids, t_.peers.reg(id.peer()));
        write_zigzag_i32(cids, id.counter());
      }
    }
    return cids;
  }

  // Each position as the prefix it shares with the one before and the rest.
  Bytes position_table() const {
    // Without positions the section is empty, not a column container with no rows.
    if (t_.positions.items().empty()) return {};
    AnyRleEncoder<uint64_t> shared;
    std::vector<ByteView> rests;
    const Bytes* prev = nullptr;
    for (const Bytes& p : t_.positions.items()) {
      // For positions 01 02 03 and 01 02 07 the shared lengths are 0 and 2 and the rests are 01 02
      // 03 and 07. Rebuilding an entry therefore needs the one before it, so the order must be
      // kept.
      size_t s = 0;
      if (prev)
        while (s < prev->size() && s < p.size() && (*prev)[s] == p[s]) ++s;
      shared.append(s);
      // A view into the table's own bytes, valid because nothing is registered while this method
      // runs.
      rests.push_back(ByteView(p).subspan(s));
      prev = &p;
    }
    Bytes a = shared.finish();
    Bytes b = encode_byte_string_column(rests);
    return encode_columns({ByteView(a), ByteView(b)});
  }

  Bytes op_columns() const {
    DeltaRleEncoder<uint32_t> col_cid;
    DeltaRleEncoder<int32_t> col_prop;
    AnyRleEncoder<uint8_t> col_vt;
    AnyRleEncoder<uint32_t> col_len;
    for (const OpRecord& r : ops_) {
      col_cid.append(r.container);
      col_prop.append(r.prop);
      col_vt.append(r.value_type);
      col_len.append(r.len);
    }
    Bytes c0 = col_cid.finish(), c1 = col_prop.finish(), c2 = col_vt.finish(),
          c3 = col_len.finish();
    return encode_columns({ByteView(c0), ByteView(c1), ByteView(c2), ByteView(c3)});
  }

  Bytes delete_columns() {
    // The flag spares writing three empty columns: a block without deletions has an empty section.
    if (!any_delete_) return {};
    Bytes d0 = del_peer_.finish(), d1 = del_ctr_.finish(), d2 = del_len_.finish();
    return encode_columns({ByteView(d0), ByteView(d1), ByteView(d2)});
  }

  Bytes header_section() {
    const size_t n = changes_.size();
    BoolRleEncoder self_dep;
    AnyRleEncoder<uint64_t> dep_count;
    AnyRleEncoder<uint64_t> dep_peer;
    DeltaOfDeltaEncoder dep_ctr;
    Bytes lens;
    for (size_t i = 0; i < n; ++i) {
      const Change& c = changes_[i];
      // The last length is left out because it follows from the block's counter length: lengths 3,
      // 2 and 4 store 3 and 2, and 9 - 5 gives 4.
      if (i + 1 < n) write_varint(lens, c.atom_len());
      // A dependency on the op just before this change is the usual case within one peer and costs
      // one flag instead of a peer index and counter. At counter 0 there is no such op, so the
      // check below skips it.
      ID own(c.id.peer, c.id.counter - 1);
      bool has_self = false;
      uint64_t others = 0;
      for (const ID& d : c.deps) {
        if (!has_self && c.id.counter > 0 && d == own) {
          has_self = true;
          continue;
        }
        // Dependencies of all changes share two flat columns; this count per change is what
        // divides them up again.
        ++others;
        dep_peer.append(t_.peers.reg(d.peer));
        (void)dep_ctr.append(d.counter);
      }
      self_dep.append(has_self);
      dep_count.append(others);
    }
    DeltaOfDeltaEncoder lamports;
    for (size_t i = 0; i + 1 < n; ++i) (void)lamports.append(changes_[i].lamport);

    Bytes header;
    // The peers are written after the loop above, since a dependency may have added one.
    // Operations already hold indices into this table, so its order must not change.
    write_varint(header, t_.peers.items().size());
    for (PeerID p : t_.peers.items()) write_u64_le(header, p);
    write_bytes(header, lens);
    write_bytes(header, self_dep.finish());
    write_bytes(header, dep_count.finish());
    write_bytes(header, dep_peer.finish());
    write_bytes(header, dep_ctr.finish());
    write_bytes(header, lamports.finish());
    return header;
  }

  Bytes change_meta() const {
    Bytes meta;
    DeltaOfDeltaEncoder ts;
    AnyRleEncoder<uint64_t> msg_len;
    Bytes msgs;
    for (const Change& c : changes_) {
      (void)ts.append(c.timestamp);
      // A missing message and an empty one both count as length 0. The texts are joined without
      // separators, and the lengths mark where each one ends.
      size_t l = c.message ? c.message->size() : 0;
      msg_len.append(l);
      if (l) msgs.insert(msgs.end(), c.message->begin(), c.message->end());
    }
    write_bytes(meta, ts.finish());
    write_bytes(meta, msg_len.finish());
    write_bytes(meta, msgs);
    return meta;
  }

  // Both spans are borrowed, so the changes and containers must outlive the writer.
  const std::span<const Change> changes_;
  const std::span<const ContainerID> containers_;
  Tables t_;
  Bytes values_;
  std::vector<OpRecord> ops_;
  DeltaRleEncoder<uint32_t> del_peer_;
  DeltaRleEncoder<int32_t> del_ctr_;
  DeltaRleEncoder<int64_t> del_len_;
  bool any_delete_ = false;
};

}  // namespace

// The writer gathers state as it goes and serves one block, so each call builds a new one with
// empty tables.
Bytes encode_block(std::span<const Change> changes, std::span<const ContainerID> containers) {
  return BlockWriter(changes, containers).write();
}

}  // namespace zuvo::encoding
