// Reading change blocks (format in change_block_format.h) whole: into their changes, or only
// checked and outlined, by one reader for both.
#include <algorithm>
#include <limits>
#include <string>

#include "zuvo/encoding/change_block.h"
#include "change_block_format.h"
#include "zuvo/encoding/value_codec.h"
#include "zuvo/columnar/columnar.h"
#include "zuvo/common/utf8.h"

namespace zuvo::encoding {
namespace {

using namespace block_format;

ZuvoError column_error(const ColumnarError& e) { return e.to_zuvo_error(); }

// The first place in `sorted` whose counter is not below `ctr`, looked for from `hint` on (where
// the last search ended) when it lies ahead, as it mostly does.
size_t lower_bound_from(const std::vector<std::pair<Counter, uint32_t>>& sorted, size_t hint,
                        Counter ctr) {
  auto below = [](const std::pair<Counter, uint32_t>& e, Counter c) { return e.first < c; };
  if (hint > sorted.size() || (hint > 0 && sorted[hint - 1].first >= ctr)) hint = 0;
  for (int step = 0; step < 4; ++step, ++hint)
    if (hint == sorted.size() || sorted[hint].first >= ctr) return hint;
  return static_cast<size_t>(std::lower_bound(sorted.begin() + hint, sorted.end(), ctr, below) -
                             sorted.begin());
}

template <bool kBuild>
using DecodedBlock = std::conditional_t<kBuild, BlockChanges, BlockOutline>;

// Reads a block into its changes (kBuild) or only checks it and outlines it (BlockOutline). One
// reader serves both so that the two accept and refuse exactly the same bytes: each section is
// read by one function, which builds only in the first mode.
template <bool kBuild>
class BlockReader {
 public:
  BlockReader(ByteView bytes, Fields f, BlockHeader h)
      : bytes_(bytes),
        f_(f),
        h_(std::move(h)),
        n_(h_.lens.size()),
        peer_(h_.peers[0]),
        arena_(kBuild ? f_.values.size() : 0),
        vr_(f_.values),
        context_{[this](uint64_t i) { return key_at(i); },
                 [this](uint64_t i, ContainerType t) { return child_id(i, t); }} {}
  // The context refers to the reader.
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  Result<DecodedBlock<kBuild>, ZuvoError> read() {
    ZUVO_TRY(read_meta());
    ZUVO_TRY(read_keys());
    ZUVO_TRY(read_positions());
    ZUVO_TRY(read_containers());
    ZUVO_TRY(read_ops());
    if constexpr (!kBuild) out_.header = std::move(h_);
    return std::move(out_);
  }

 private:
  // The changes' ids, Lamports and deps from the header; their timestamps and messages from the
  // change meta.
  Result<void, ZuvoError> read_meta() {
    if constexpr (kBuild) {
      out_.changes.resize(n_);
    } else {
      out_.estimate = 0;
      for (size_t i = 0; i < n_; ++i)
        out_.estimate += std::max<uint32_t>(4, 4 * static_cast<uint32_t>(h_.deps[i].size()));
    }
    auto ts = DeltaOfDeltaDecoder::open(f_.meta);
    if (!ts) return corrupt();
    auto times = ts->decode_n<int64_t>(n_);
    if (!times) return corrupt();
    AnyRleDecoder<uint64_t> len_dec(ts->rest());
    auto lens = len_dec.decode_n(n_);
    if (!lens) return corrupt();
    ByteView msgs = len_dec.rest();
    size_t off = 0;
    for (size_t i = 0; i < n_; ++i) {
      if constexpr (kBuild) {
        Change& c = out_.changes[i];
        c.id = ID(peer_, h_.counters[i]);
        c.lamport = h_.lamports[i];
        c.deps = std::move(h_.deps[i]);
        c.timestamp = (*times)[i];
      }
      uint64_t l = (*lens)[i];
      if (l == 0) continue;
      if (l > msgs.size() - off) return corrupt();
      std::string_view m(reinterpret_cast<const char*>(msgs.data() + off), l);
      if (!is_valid_utf8(m)) return corrupt();
      if constexpr (kBuild) out_.changes[i].message = std::string(m);
      off += l;
    }
    return {};
  }

  Result<void, ZuvoError> read_keys() {
    ByteReader r(f_.keys);
    while (!r.at_end()) {
      auto k = read_utf8_string(r);
      if (!k) return k.error();
      keys_.emplace_back(*k);
    }
    return {};
  }

  Result<void, ZuvoError> read_positions() {
    if (f_.positions.empty()) return {};
    auto cols = decode_columns(f_.positions, 2);
    if (!cols) return column_error(cols.error());
    auto shared = decode_any_rle<uint64_t>((*cols)[0], f_.positions.size() * 8 + 8);
    if (!shared) return column_error(shared.error());
    auto rests = decode_byte_string_column((*cols)[1]);
    if (!rests) return column_error(rests.error());
    if (shared->size() != rests->size()) return corrupt();
    for (size_t i = 0; i < rests->size(); ++i) {
      Bytes p;
      if (i > 0) {
        if ((*shared)[i] > positions_.back().size()) return corrupt();
        p.assign(positions_.back().begin(), positions_.back().begin() + (*shared)[i]);
      } else if ((*shared)[i] != 0) {
        return corrupt();
      }
      p.insert(p.end(), (*rests)[i].begin(), (*rests)[i].end());
      positions_.push_back(std::move(p));
    }
    return {};
  }

  Result<void, ZuvoError> read_containers() {
    ByteReader r(f_.cids);
    auto count = r.read_varint();
    if (!count || *count > r.remaining() / 5) return corrupt();
    out_.containers.reserve(*count);
    for (uint64_t i = 0; i < *count; ++i) {
      auto items = r.read_varint();
      auto is_root = r.read_bool();
      auto kind = r.read_u8();
      auto pidx = r.read_varint();
      auto k = r.read_zigzag_i32();
      if (!items || *items != 4 || !is_root || !kind || !pidx || !k) return corrupt();
      ContainerType type = ContainerType::from_code(*kind);
      if (*is_root) {
        if (*k < 0 || static_cast<size_t>(*k) >= keys_.size()) return corrupt();
        out_.containers.push_back(ContainerID::root(InternalString(keys_[*k]), type));
      } else {
        if (*pidx >= h_.peers.size()) return corrupt();
        out_.containers.push_back(ContainerID::normal(h_.peers[*pidx], *k, type));
      }
    }
    return {};
  }

  // Outlining: the containers the block names that its own ops created, ordered by counter (the
  // order in which the ops first act on them, mostly). A container the block creates is mostly
  // also one its later ops act on, so it is looked for there.
  void index_own_containers() {
    const int64_t first = h_.counter_start;
    const int64_t last = first + h_.counter_len;
    for (uint32_t i = 0; i < out_.containers.size(); ++i) {
      const ContainerID& c = out_.containers[i];
      if (!c.is_root() && c.peer() == peer_ && c.counter() >= first && c.counter() < last)
        own_.emplace_back(c.counter(), i);
    }
    if (!std::is_sorted(own_.begin(), own_.end())) std::sort(own_.begin(), own_.end());
  }

  // The next value of an op column: 1, or 0 at the column's end, or -1 with the column's error
  // in `column_failure_`. Values inside a run are read without building a result.
  template <typename Column, typename Value>
  int pull(Column& column, Value& value) {
    if (column.try_next(value)) [[likely]]
      return 1;
    auto got = column.next();
    if (!got) {
      column_failure_ = std::move(got.error());
      return -1;
    }
    if (!*got) return 0;
    value = **got;
    return 1;
  }

  // The op columns, one op at a time, each op's value read from the values section; every op
  // must fall inside its change, and the values and deletions must be used up exactly.
  Result<void, ZuvoError> read_ops() {
    auto cols = decode_columns(f_.ops, 4);
    if (!cols) return column_error(cols.error());
    DeltaRleDecoder<uint32_t> col_cid((*cols)[0]);
    DeltaRleDecoder<int32_t> col_prop((*cols)[1]);
    AnyRleDecoder<uint8_t> col_vt((*cols)[2]);
    AnyRleDecoder<uint32_t> col_len((*cols)[3]);
    std::vector<ByteView> del_cols;
    if (!f_.deletes.empty()) {
      auto d = decode_columns(f_.deletes, 3);
      if (!d) return column_error(d.error());
      del_cols = std::move(*d);
      del_peer_.emplace(del_cols[0]);
      del_ctr_.emplace(del_cols[1]);
      del_len_.emplace(del_cols[2]);
    }
    if constexpr (!kBuild) index_own_containers();
    // Ops per block are bounded so that a few bytes of runs cannot make us build millions of ops.
    const uint64_t max_ops = std::max<uint64_t>(65536, 64 * static_cast<uint64_t>(bytes_.size()));
    uint64_t n_ops = 0;
    size_t ci = 0;
    int64_t counter = h_.counter_start;
    const int64_t end = static_cast<int64_t>(h_.counter_start) + h_.counter_len;
    for (;;) {
      uint32_t cid_at = 0;
      uint32_t ln = 0;
      int has_cid = 0, has_prop = 0, has_vt = 0, has_len = 0;
      if ((has_cid = pull(col_cid, cid_at)) < 0 || (has_prop = pull(col_prop, prop_)) < 0 ||
          (has_vt = pull(col_vt, raw_vt_)) < 0 || (has_len = pull(col_len, ln)) < 0)
        return column_error(*column_failure_);
      if (!has_cid || !has_prop || !has_vt || !has_len) {
        if (has_cid || has_prop || has_vt || has_len) {
          return ColumnarError::ColumnarDecode("op columns differ in length").to_zuvo_error();
        }
        break;
      }
      if (++n_ops > max_ops || ci >= n_) return corrupt();
      if (cid_at >= out_.containers.size()) return corrupt();
      // Built in place: a failure below drops the whole block anyway.
      if constexpr (kBuild) {
        op_ = &out_.changes[ci].ops.emplace_back();
        op_->counter = static_cast<Counter>(counter);
        op_->container = cid_at;
      } else {
        if (out_.op_containers.empty() || out_.op_containers.back() != cid_at)
          out_.op_containers.push_back(cid_at);
      }
      op_ctr_ = static_cast<Counter>(counter);
      op_cid_ = cid_at;
      atoms_ = 1;
      estimate_ = 0;
      ZUVO_TRY(read_op_value(out_.containers[cid_at].container_type().kind()));
      if constexpr (kBuild) {
        if (ln == 0 || op_->atom_len() != ln) return corrupt();
      } else {
        if (ln == 0 || atoms_ != ln) return corrupt();
        out_.estimate += estimate_;
      }
      counter += ln;
      const int64_t change_end = static_cast<int64_t>(h_.counters[ci]) + h_.lens[ci];
      if (counter > change_end || counter > end) return corrupt();
      if (counter == change_end) ++ci;
    }
    if (ci != n_ || !vr_.at_end()) return corrupt();
    if (del_peer_) {
      auto more = del_peer_->next();
      if (!more || *more) return corrupt();
    }
    return {};
  }

  // The op's value by its value type and its container's kind.
  Result<void, ZuvoError> read_op_value(ContainerKind ck) {
    const uint8_t kind = raw_vt_ & 0x7f;
    if (kind > kRawTreeMove) return read_future_op(ck);
    if (ck == ContainerKind::Map && (kind == kZuvoValue || kind == kDeleteOnce))
      return read_map_set(kind == kZuvoValue);
    if (ck == ContainerKind::List && kind == kZuvoValue) return read_list_insert();
    if ((ck == ContainerKind::List || ck == ContainerKind::Text) && kind == kDeleteSeq)
      return read_delete();
    if (ck == ContainerKind::Text && kind == kStr) return read_text_insert();
    if (ck == ContainerKind::Text && kind == kMarkStart) return read_mark_start();
    if (ck == ContainerKind::Text && kind == kNull) {
      if constexpr (kBuild)
        op_->content = StyleEnd{};
      else
        estimate_ = 1;
      return {};
    }
    if ((ck == ContainerKind::Counter && (kind == kI64 || kind == kF64)) ||
        (ck == ContainerKind::MovableList && (kind == kListMove || kind == kListSet)) ||
        (ck == ContainerKind::Tree && kind == kRawTreeMove) ||
        (ck == ContainerKind::Unknown && kind != kTreeMove))
      return read_carried_op(ck, kind);
    return corrupt();
  }

  Bytes raw_prefix() const {
    Bytes b;
    put_i32_le(b, prop_);
    return b;
  }

  // A value type from a later format: its payload is kept as it is.
  Result<void, ZuvoError> read_future_op(ContainerKind ck) {
    auto payload = vr_.read_byte_string();
    if (!payload) return corrupt();
    if constexpr (kBuild) {
      Bytes b = raw_prefix();
      b.insert(b.end(), payload->begin(), payload->end());
      op_->content = RawOp{raw_vt_, std::move(b)};
    } else {
      estimate_ = oplog::raw_op_estimate(ck, raw_vt_);
    }
    return {};
  }

  Result<void, ZuvoError> read_map_set(bool has_value) {
    const std::string* key = prop_ >= 0 ? key_at(static_cast<uint64_t>(prop_)) : nullptr;
    if (!key) return corrupt();
    if constexpr (kBuild) {
      MapSet m{InternalString(*key), std::nullopt};
      if (has_value) {
        auto v = read_typed_value(vr_, context_);
        if (!v) return v.error();
        m.value = std::move(*v);
      }
      op_->content = std::move(m);
    } else {
      if (has_value) {
        TypedValueHead v;
        if (!check_typed_value(vr_, keys_.size(), v)) return corrupt();
        if (v.kind == 9) created(0, ContainerType::from_code(v.container_code));
      }
      estimate_ = 3;
    }
    return {};
  }

  Result<void, ZuvoError> read_list_insert() {
    if constexpr (kBuild) {
      auto v = read_typed_value(vr_, context_);
      if (!v) return v.error();
      const ZuvoListValue* l = v->as_list();
      if (!l || prop_ < 0) return corrupt();
      op_->content = ListInsert{*l, static_cast<uint32_t>(prop_)};
    } else {
      uint64_t len = 0;
      TypedValueHead v;
      element_containers_.clear();
      if (!check_typed_value(vr_, keys_.size(), v, &element_containers_, &len)) return corrupt();
      for (const TypedElementContainer& e : element_containers_)
        created(e.index, ContainerType::from_code(e.code));
      if (v.kind != 7 || prop_ < 0) return corrupt();
      atoms_ = static_cast<uint32_t>(len);
      estimate_ = static_cast<uint32_t>(len) * 4;
    }
    return {};
  }

  Result<void, ZuvoError> read_delete() {
    if (!del_peer_) return corrupt();
    auto dp = del_peer_->next();
    auto dc = del_ctr_->next();
    auto dl = del_len_->next();
    if (!dp) return column_error(dp.error());
    if (!dc) return column_error(dc.error());
    if (!dl) return column_error(dl.error());
    if (!*dp || !*dc || !*dl || **dp >= h_.peers.size()) return corrupt();
    ListDelete d{ID(h_.peers[**dp], **dc), prop_, **dl};
    if (d.signed_len == 0 || d.signed_len == std::numeric_limits<int64_t>::min()) return corrupt();
    if constexpr (kBuild) {
      op_->content = d;
    } else {
      atoms_ = static_cast<uint32_t>(d.len());
      estimate_ = 8;
    }
    return {};
  }

  Result<void, ZuvoError> read_text_insert() {
    auto s = read_utf8_string(vr_);
    if (!s) return s.error();
    if (prop_ < 0) return corrupt();
    if constexpr (kBuild) {
      TextInsert t;
      t.slice = arena_.append(*s);
      t.unicode_len = oplog::utf8_scalar_count(*s);
      t.pos = static_cast<uint32_t>(prop_);
      op_->content = std::move(t);
    } else {
      atoms_ = static_cast<uint32_t>(oplog::utf8_scalar_count(*s));
      estimate_ = static_cast<uint32_t>(s->size());
    }
    return {};
  }

  Result<void, ZuvoError> read_mark_start() {
    auto info = vr_.read_u8();
    auto span = vr_.read_varint_u32();
    auto k = vr_.read_varint();
    if (!info || !span || !k || prop_ < 0) return corrupt();
    const std::string* key = key_at(*k);
    if (!key) return corrupt();
    [[maybe_unused]] ZuvoValue value;
    if constexpr (kBuild) {
      auto v = read_typed_value(vr_, context_);
      if (!v) return v.error();
      value = std::move(*v);
    } else {
      TypedValueHead v;
      if (!check_typed_value(vr_, keys_.size(), v)) return corrupt();
    }
    uint64_t e = static_cast<uint64_t>(prop_) + *span;
    if (e > std::numeric_limits<uint32_t>::max()) return corrupt();
    if constexpr (kBuild) {
      op_->content = StyleStart{static_cast<uint32_t>(prop_), static_cast<uint32_t>(e),
                                InternalString(*key), std::move(value), *info};
    } else {
      estimate_ = 10;
    }
    return {};
  }

  // An op of a kind the engine only carries: its table indices translated into the table-free
  // payload the format header describes.
  Result<void, ZuvoError> read_carried_op(ContainerKind ck, uint8_t kind) {
    Bytes b = raw_prefix();
    size_t start = vr_.position();
    bool ok = true;
    switch (kind) {
      case kNull:
      case kTrue:
      case kFalse:
      case kDeleteOnce:
      case kDeleteSeq:
        ok = kind != kDeleteSeq;
        break;
      case kI64:
      case kDeltaInt:
        ok = vr_.read_sleb128().has_value();
        break;
      case kF64:
        ok = vr_.read_f64_be().has_value();
        break;
      case kStr:
        ok = read_utf8_string(vr_).has_value();
        break;
      case kBinary:
        ok = vr_.read_byte_string().has_value();
        break;
      case kContainerType:
        ok = vr_.read_varint().has_value();
        break;
      case kListMove: {
        auto from = vr_.read_varint();
        auto pi = vr_.read_varint();
        auto lp = vr_.read_varint();
        if (!from || !pi || !lp || *pi >= h_.peers.size()) return corrupt();
        write_varint(b, *from);
        write_u64_le(b, h_.peers[*pi]);
        write_varint(b, *lp);
        start = vr_.position();
        break;
      }
      case kListSet: {
        auto pi = vr_.read_varint();
        auto lp = vr_.read_varint();
        if (!pi || !lp || *pi >= h_.peers.size()) return corrupt();
        auto v = read_typed_value(vr_, context_);
        if (!v) return v.error();
        write_u64_le(b, h_.peers[*pi]);
        write_varint(b, *lp);
        write_record_value(b, *v);
        start = vr_.position();
        break;
      }
      case kRawTreeMove: {
        auto sp = vr_.read_varint();
        auto sc = vr_.read_varint();
        auto pos = vr_.read_varint();
        auto none = vr_.read_bool();
        if (!sp || !sc || !pos || !none || *sp >= h_.peers.size() || *pos >= positions_.size())
          return corrupt();
        write_u64_le(b, h_.peers[*sp]);
        write_varint(b, *sc);
        write_byte_string(b, ByteView(positions_[*pos]));
        b.push_back(*none ? 1 : 0);
        if (!*none) {
          auto pp = vr_.read_varint();
          auto pc = vr_.read_varint();
          if (!pp || !pc || *pp >= h_.peers.size()) return corrupt();
          write_u64_le(b, h_.peers[*pp]);
          write_varint(b, *pc);
        }
        start = vr_.position();
        break;
      }
      default:
        ok = false;
    }
    if (!ok) return corrupt();
    if constexpr (kBuild) {
      ByteView plain = f_.values.subspan(start, vr_.position() - start);
      b.insert(b.end(), plain.begin(), plain.end());
      op_->content = RawOp{raw_vt_, std::move(b)};
    } else {
      (void)start;
      estimate_ = oplog::raw_op_estimate(ck, raw_vt_);
    }
    return {};
  }

  const std::string* key_at(uint64_t i) const { return i < keys_.size() ? &keys_[i] : nullptr; }
  ContainerID child_id(uint64_t i, ContainerType t) const {
    return ContainerID::normal(peer_, op_ctr_ + static_cast<Counter>(i), t);
  }

  // Outlining: a container the op creates, under the op's own container. Children come in
  // counter order, so the next one is mostly found right after the last.
  void created(uint64_t i, ContainerType t) {
    BlockOutline::Child child{child_id(i, t), op_cid_};
    const Counter ctr = child.id.counter();
    own_at_ = lower_bound_from(own_, own_at_, ctr);
    for (size_t k = own_at_; k < own_.size() && own_[k].first == ctr; ++k) {
      if (out_.containers[own_[k].second] == child.id) {
        child.index = own_[k].second;
        break;
      }
    }
    out_.children.push_back(std::move(child));
  }

  const ByteView bytes_;
  const Fields f_;
  BlockHeader h_;
  const size_t n_;
  const PeerID peer_;
  DecodedBlock<kBuild> out_;
  std::vector<std::string> keys_;
  std::vector<Bytes> positions_;
  std::optional<DeltaRleDecoder<uint32_t>> del_peer_;
  std::optional<DeltaRleDecoder<int32_t>> del_ctr_;
  std::optional<DeltaRleDecoder<int64_t>> del_len_;
  std::optional<ColumnarError> column_failure_;
  // The values section holds every text of the block: one chunk of its size takes them all.
  oplog::TextArena arena_;
  ByteReader vr_;
  // Values name keys by index and child containers by the op's own id: one context serves every
  // op, reading the counter of the op at hand.
  const TypedValueContext context_;
  // The op at hand: its prop and value type from the columns, its counter and container.
  int32_t prop_ = 0;
  uint8_t raw_vt_ = 0;
  Counter op_ctr_ = 0;
  uint32_t op_cid_ = 0;
  Op* op_ = nullptr;  // building: the op being filled in
  // Outlining: the op's atoms and its share of the block estimate.
  uint32_t atoms_ = 1;
  uint32_t estimate_ = 0;
  std::vector<std::pair<Counter, uint32_t>> own_;
  size_t own_at_ = 0;  // where the last child was found among `own_`
  std::vector<TypedElementContainer> element_containers_;
};

template <bool kBuild>
Result<DecodedBlock<kBuild>, ZuvoError> decode_block_as(ByteView bytes) {
  auto f = read_fields(bytes, true);
  if (!f) return f.error();
  auto h = decode_header_fields(*f);
  if (!h) return h.error();
  return BlockReader<kBuild>(bytes, *f, std::move(*h)).read();
}

}  // namespace

Result<BlockChanges, ZuvoError> decode_block(ByteView bytes) {
  return decode_block_as<true>(bytes);
}

Result<BlockOutline, ZuvoError> outline_block(ByteView bytes) {
  return decode_block_as<false>(bytes);
}

}  // namespace zuvo::encoding
