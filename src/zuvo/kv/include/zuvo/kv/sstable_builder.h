#pragma once
// Writes a sorted table from entries given in ascending key order.

#include <memory>

#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/kv/block.h"
#include "zuvo/kv/bytes.h"
#include "zuvo/kv/sstable.h"

namespace zuvo::kv {

struct SsTableOptions {
  std::size_t block_size = kDefaultBlockSize;
  CompressionType compression = CompressionType::kLz4;
  // Keep empty values (tombstones) in the table instead of dropping them.
  bool should_encode_none = false;
};

class SsTableBuilder {
 public:
  explicit SsTableBuilder(SsTableOptions options = {});

  // Keys ascending, 1 to 65535 bytes. An empty value is dropped unless tombstones are kept.
  void add(ByteView key, ByteView value);
  // Appends a block of another table exactly as stored there (payload and checksum), after
  // finishing the current block. `meta` is that block's index entry; its offset is rewritten.
  // With an `owner` holding `stored`, the new table refers to those bytes instead of copying
  // them; blocks added one after the other from one buffer become one segment.
  // `accountable` is the table's count of the owner (see Segment).
  void add_stored_block(BlockMeta meta, ByteView stored, const SharedBytes& owner = {},
                        std::size_t accountable = 0);
  // Room for the index entries of `blocks` blocks.
  void reserve_blocks(std::size_t blocks) { metas_.reserve(blocks); }
  void finish_current_block();
  // Room for about `bytes` of the table's own bytes, so that writing them does not move them.
  void reserve(std::size_t bytes) { buf_.reserve(bytes); }
  // Whether no block has been written or started.
  bool is_empty() const { return metas_.empty() && block_.is_empty(); }

  // Fails only when the table would outgrow its 32-bit offsets.
  Result<std::shared_ptr<const SsTable>, ZuvoError> build();

 private:
  void append_block_bytes(BlockMeta meta, ByteView stored);
  // Records that the table continues with `n` bytes just appended to buf_.
  void note_own_bytes(std::size_t n);

  // A stretch of the table: bytes of buf_ (no owner; `begin` is an index into buf_) or bytes
  // held by another buffer.
  struct Piece {
    SharedBytes owner;
    const std::uint8_t* data = nullptr;
    std::size_t begin = 0;
    std::size_t len = 0;
    std::size_t accountable = 0;
  };

  SsTableOptions options_;
  Bytes buf_;  // the table's own bytes: header, new blocks, meta
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;  // bytes of the table so far
  std::vector<BlockMeta> metas_;
  BlockBuilder block_;
  bool too_large_ = false;
};

}  // namespace zuvo::kv
