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
  void add(BytesView key, BytesView value);
  // Appends a block of another table exactly as stored there (payload and checksum), after
  // finishing the current block. `meta` is that block's index entry; its offset is rewritten.
  void add_stored_block(const BlockMeta& meta, BytesView stored);
  void finish_current_block();
  // Room for a table of about `bytes`, so that writing it does not move what is already there.
  void reserve(std::size_t bytes) { buf_.reserve(bytes); }
  // Whether no block has been written or started.
  bool is_empty() const { return metas_.empty() && block_.is_empty(); }

  // Fails only when the table would outgrow its 32-bit offsets.
  Result<std::shared_ptr<const SsTable>, ZuvoError> build();

 private:
  void append_block_bytes(BlockMeta meta, BytesView stored);

  SsTableOptions options_;
  Bytes buf_;
  std::vector<BlockMeta> metas_;
  BlockBuilder block_;
  bool too_large_ = false;
};

}  // namespace zuvo::kv
