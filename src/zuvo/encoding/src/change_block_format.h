#pragma once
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
//
// The value types of the ops column, and how the payloads of carried ops (those the engine keeps
// as raw bytes) are kept outside a block: in a table-free form, so that they survive being
// encoded into another block with other tables:
//   [prop: i32 LE] then, by kind:
//   I64 / DeltaInt: SLEB128 | F64: 8 bytes BE | ContainerType: varint | future: the raw bytes
//   ListMove: varint from, u64 LE peer, varint lamport
//   ListSet: u64 LE peer, varint lamport, record-form value
//   RawTreeMove: u64 LE subject peer, varint counter, byte string position, bool parent-is-none,
//                [u64 LE parent peer, varint parent counter]

#include <cstdint>
#include <string>

#include "zuvo/encoding/change_block.h"
#include "zuvo/columnar/byte_io.h"
#include "zuvo/common/error.h"

namespace zuvo::encoding::block_format {

// The ops a block holds.
using oplog::Change;
using oplog::ListDelete;
using oplog::ListInsert;
using oplog::MapSet;
using oplog::Op;
using oplog::RawOp;
using oplog::StyleEnd;
using oplog::StyleStart;
using oplog::TextInsert;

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

inline ZuvoError corrupt() { return ZuvoError::DecodeDataCorruptionError(); }
inline ZuvoError block_error(const std::string& what) {
  return ZuvoError::DecodeError("Decode block error: " + what);
}

// The leading numbers and the sections of a block, as views into it; `all` false reads only the
// numbers.
struct Fields {
  BlockSummary s;
  ByteView header, meta, cids, keys, positions, ops, deletes, values;
};

Result<Fields, ZuvoError> read_fields(ByteView bytes, bool all);
// The header section with the leading numbers, checked.
Result<BlockHeader, ZuvoError> decode_header_fields(const Fields& f);

inline void put_i32_le(Bytes& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

}  // namespace zuvo::encoding::block_format
