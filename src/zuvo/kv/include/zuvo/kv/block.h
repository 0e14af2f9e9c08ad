#pragma once
// Data blocks of a sorted table: the builder that packs entries into one block, and the decoded
// form a reader searches. Byte layouts are in block.cpp.

#include <cstdint>
#include <memory>
#include <optional>

#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/kv/bytes.h"

namespace zuvo::kv {

enum class CompressionType : std::uint8_t { kNone = 0, kLz4 = 1 };

// Bound on a block's estimated size; a value longer than this gets a block of its own.
inline constexpr std::size_t kDefaultBlockSize = 4096;

// A block's entry in the table's index.
struct BlockMeta {
  std::uint32_t offset = 0;
  Bytes first_key;
  Bytes last_key;  // empty for a large-value block
  bool is_large = false;
  CompressionType compression = CompressionType::kNone;

  // The greatest key the block holds.
  ByteView max_key() const { return is_large ? ByteView(first_key) : ByteView(last_key); }

  bool operator==(const BlockMeta&) const = default;
};

// An unencoded block: payload plus its keys, as the table builder will store it.
struct BuiltBlock {
  Bytes payload;
  Bytes first_key;
  Bytes last_key;
  bool is_large = false;
};

class BlockBuilder {
 public:
  explicit BlockBuilder(std::size_t block_size = kDefaultBlockSize) : block_size_(block_size) {}

  // Whether the entry fitted. An empty block takes any entry. Keys must be added in ascending
  // order and be 1 to 65535 bytes long.
  bool add(ByteView key, ByteView value);
  bool is_empty() const { return first_key_.empty(); }
  // Payload bytes + offsets + count + checksum.
  std::size_t estimated_size() const;
  // Returns the block and leaves the builder empty.
  BuiltBlock build();

 private:
  std::size_t block_size_;
  Bytes data_;
  std::vector<std::uint16_t> offsets_;
  Bytes first_key_;
  Bytes last_key_;
  bool large_ = false;
};

// Length of the key prefix an entry shares with its block's first key, as written: the index of
// the first differing byte capped at 255, but 0 when the shorter key (at most 255 bytes) matches
// the other one wholly.
std::size_t shared_prefix_len(ByteView first_key, ByteView key);

// A decoded block. Keeps its payload alive; entries are read in place.
class Block {
 public:
  // `stored` is the block as the table holds it (payload then 4-byte checksum); `owner` keeps the
  // bytes behind `stored` alive. Validates every offset, length and key order.
  static Result<std::shared_ptr<const Block>, ZuvoError> decode(std::shared_ptr<const Bytes> owner,
                                                                ByteView stored,
                                                                const BlockMeta& meta);

  std::size_t len() const { return starts_.size(); }
  bool is_large() const { return large_; }
  ByteView first_key() const { return first_key_; }
  Bytes key_at(std::size_t i) const;
  // key_at into `out`, whose room is reused from key to key.
  void key_into(std::size_t i, Bytes& out) const;
  ByteView value_at(std::size_t i) const;
  // <0, 0, >0 as the key of entry i is below, equal to or above `key`.
  int compare_key_at(std::size_t i, ByteView key) const;
  // First entry whose key is >= key (lower) or > key (upper); len() when none.
  std::size_t lower_bound(ByteView key) const;
  std::size_t upper_bound(ByteView key) const;
  KvEntry entry_at(std::size_t i) const { return {key_at(i), to_bytes(value_at(i))}; }

 private:
  Block() = default;
  ByteView suffix_at(std::size_t i, std::size_t* prefix) const;

  std::shared_ptr<const Bytes> owner_;
  ByteView data_;  // entries (normal) or the value (large)
  Bytes first_key_;
  std::vector<std::uint32_t> starts_;  // where each entry starts within data_
  bool large_ = false;
};

}  // namespace zuvo::kv
