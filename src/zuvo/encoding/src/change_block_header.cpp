// Reading a change block's leading numbers and header fields (format in change_block_format.h).
#include <limits>

#include "zuvo/encoding/change_block.h"
#include "change_block_format.h"
#include "zuvo/columnar/columnar.h"

namespace zuvo::encoding {

namespace block_format {

// Reads five u32 varints in a fixed order and then, with `all` set, eight byte strings. These are
// kept as views rather than copies, so the bytes behind them must outlive the returned Fields.
Result<Fields, ZuvoError> read_fields(ByteView bytes, bool all) {
  ByteReader r(bytes);
  Fields f;
  auto fail = [](const ColumnarError& e) {
    return ZuvoError::DecodeError("Decode block error " + e.description());
  };
  ByteView* views[] = {&f.header,    &f.meta, &f.cids,    &f.keys,
                       &f.positions, &f.ops,  &f.deletes, &f.values};
  // The slots follow the order in which the numbers are stored. Slot 0 is null because
  // counter_start is signed and takes its own checked path below.
  uint32_t* nums[] = {nullptr, &f.s.counter_len, &f.s.lamport_start, &f.s.lamport_len,
                      &f.s.n_changes};
  for (int i = 0; i < 5; ++i) {
    auto v = r.read_varint_u32();
    if (!v) return fail(v.error());
    // Counter is signed, so a larger unsigned value would turn negative in the cast.
    if (i == 0) {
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

// Walks the header's columns in stored order: peers, change lengths, self-dependency flags,
// dependency counts, dependency peers, dependency counters, Lamports. Each decoder starts where
// the one before it stopped, so no column can be skipped or reordered.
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
  // Keeps the product `*p * 8` on the next line from wrapping round to a small number.
  if (*p > std::numeric_limits<uint64_t>::max() / 8) return block_error("peer length overflow");
  if (*p == 0 || *p * 8 > r.remaining()) return block_error("invalid peer table");
  h.peers.reserve(*p);
  // The reads need no check of their own: the size test above made sure that eight bytes per peer
  // are there.
  for (uint64_t i = 0; i < *p; ++i) h.peers.push_back(*r.read_u64_le());
  // Every change but the last has a length varint of at least one byte.
  if (n - 1 > r.remaining()) return block_error("invalid counter length");
  h.lens.reserve(n);
  uint64_t sum = 0;
  for (uint64_t i = 0; i + 1 < n; ++i) {
    auto l = r.read_varint_u32();
    if (!l) return block_error("invalid counter length");
    sum += *l;
    if (sum > std::numeric_limits<uint32_t>::max()) return block_error("counter length overflow");
    h.lens.push_back(*l);
  }
  // The last length is not stored but is what remains of counter_len: with 10 in total and stored
  // lengths 3 and 4, it is 3. A larger sum would underflow; an equal one gives 0, which the next
  // loop rejects.
  if (sum > h.counter_len) return block_error("invalid counter length");
  h.lens.push_back(static_cast<uint32_t>(h.counter_len - sum));
  // Held in 64 bits so that passing the Counter maximum is seen instead of wrapping. Start 5 with
  // lengths 3, 4, 3 gives counters 5, 8, 12 and ends at 15.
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
  rest = rest.subspan(self_dec.position());
  AnyRleDecoder<uint64_t> count_dec(rest);
  auto counts = count_dec.decode_n(n);
  if (!counts) return block_error("invalid deps");
  rest = rest.subspan(count_dec.position());
  // The dependencies of all changes lie end to end in the next two columns, so both are decoded
  // with this one total.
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
  // Runs on across changes: with counts 2, 0, 1, entries 0 and 1 go to change 0 and entry 2 to
  // change 2.
  size_t k = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // A set flag stands for a dependency on the counter just before this change, on the block's
    // first peer, with no entry in the columns.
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
  // Only n - 1 Lamports are stored; the last is counted back from the block's end. Start 100,
  // length 20 and a last change of 4 give 116. Signed arithmetic lets a negative result show.
  int64_t last = static_cast<int64_t>(h.lamport_start) + h.lamport_len - h.lens.back();
  if (last < 0 || last > std::numeric_limits<Lamport>::max()) return block_error("invalid lamport");
  h.lamports.push_back(static_cast<Lamport>(last));
  // No change is longer than counter_len, so after this test a Lamport plus its change's length
  // cannot overflow.
  for (Lamport l : h.lamports)
    if (static_cast<uint64_t>(l) + h.counter_len > std::numeric_limits<Lamport>::max())
      return block_error("invalid lamport");
  return h;
}

}  // namespace block_format

using namespace block_format;

// Reads the leading numbers alone, so damage in the columns behind them is not noticed here.
Result<BlockSummary, ZuvoError> decode_block_summary(ByteView bytes) {
  auto f = read_fields(bytes, false);
  if (!f) return f.error();
  if (f->s.n_changes == 0) return block_error("empty change block");
  return f->s;
}

Result<BlockHeader, ZuvoError> decode_block_header(ByteView bytes) {
  auto f = read_fields(bytes, true);
  if (!f) return f.error();
  return decode_header_fields(*f);
}

}  // namespace zuvo::encoding
