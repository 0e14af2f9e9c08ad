#pragma once
// Change blocks: a run of consecutive changes of one peer packed into one self-contained byte
// string (layout in change_block.cpp). Blocks are the values of the stored op-log table and the
// items of the update stream.

#include <cstdint>
#include <span>
#include <vector>

#include "oplog/op.h"
#include "zuvo/columnar/byte_io.h"
#include "zuvo/common/container_id.h"
#include "zuvo/common/error.h"
#include "zuvo/common/result.h"

namespace zuvo::encoding {

// Changes with their ops' container indices pointing into `containers`.
struct BlockChanges {
  std::vector<ContainerID> containers;
  std::vector<internal::Change> changes;
};

// Everything the header fields tell without touching the operations.
struct BlockHeader {
  Counter counter_start = 0;
  uint32_t counter_len = 0;
  Lamport lamport_start = 0;
  uint32_t lamport_len = 0;
  std::vector<PeerID> peers;  // peers[0] is the block's peer
  std::vector<Counter> counters;
  std::vector<uint32_t> lens;
  std::vector<Lamport> lamports;
  std::vector<std::vector<ID>> deps;
  PeerID peer() const { return peers[0]; }
  Counter ctr_end() const { return counter_start + static_cast<Counter>(counter_len); }
};

// `changes`: non-empty, one peer, consecutive counters; `containers[op.container]` names the
// container of every op.
Bytes encode_block(std::span<const internal::Change> changes,
                   std::span<const ContainerID> containers);

// Only the five leading numbers (enough to place a block by counter or Lamport).
struct BlockSummary {
  Counter counter_start = 0;
  uint32_t counter_len = 0;
  Lamport lamport_start = 0;
  uint32_t lamport_len = 0;
  uint32_t n_changes = 0;
};
Result<BlockSummary, ZuvoError> decode_block_summary(ByteView bytes);

Result<BlockHeader, ZuvoError> decode_block_header(ByteView bytes);
Result<BlockChanges, ZuvoError> decode_block(ByteView bytes);

}  // namespace zuvo::encoding
