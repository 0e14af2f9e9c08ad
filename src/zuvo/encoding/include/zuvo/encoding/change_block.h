#pragma once
// Change blocks: a run of consecutive changes of one peer packed into one self-contained byte
// string (layout in change_block_format.h). Blocks are the values of the stored op-log table and the
// items of the update stream.

#include <cstdint>
#include <span>
#include <vector>

#include "zuvo/oplog/op.h"
#include "zuvo/columnar/byte_io.h"
#include "zuvo/common/container_id.h"
#include "zuvo/common/error.h"
#include "zuvo/common/result.h"

namespace zuvo::encoding {

// Changes with their ops' container indices pointing into `containers`.
struct BlockChanges {
  std::vector<ContainerID> containers;
  std::vector<oplog::Change> changes;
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
Bytes encode_block(std::span<const oplog::Change> changes,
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

// What loading needs of a block it keeps as bytes, read in one pass that builds no operations.
// Accepts and refuses exactly the blocks decode_block does, with the same errors.
struct BlockOutline {
  BlockHeader header;
  std::vector<ContainerID> containers;
  // The containers the operations name, as indices into `containers`, in operation order
  // (a run of operations on one container is listed once).
  std::vector<uint32_t> op_containers;
  // Containers created by a map entry or as list elements, with the container of the op that
  // created them (an index into `containers`), in operation order. `index` is the child's own
  // place in `containers` when the block names it too (kNotNamed otherwise).
  struct Child {
    static constexpr uint32_t kNotNamed = UINT32_MAX;
    ContainerID id;
    uint32_t container;
    uint32_t index = kNotNamed;
  };
  std::vector<Child> children;
  // The change store's size estimate of the block's changes.
  uint32_t estimate = 0;
};
Result<BlockOutline, ZuvoError> outline_block(ByteView bytes);

}  // namespace zuvo::encoding
