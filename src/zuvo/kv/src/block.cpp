// Data block layouts.
//
// Normal block payload (before compression), n entries:
//
//   +------------------+-------------------------------------------+-----------+--------+
//   | value of entry 0 | entry 1 .. n-1                            | offsets   | count  |
//   |                  | p:u8 | s:u16le | suffix[s] | value        | n x u16le | u16le  |
//   +------------------+-------------------------------------------+-----------+--------+
//
//   Entry 0's key is the block's first key, kept in the table index. Entry i's key is the first
//   p bytes of the first key followed by its suffix; its value runs to the next entry's offset
//   (the last one to the start of the offsets).
//
// Large-value block payload: the single entry's value, nothing else.
//
// Stored block: payload (raw or one LZ4 frame, as the index flags say) + xxHash32 of those
// stored payload bytes, u32le.

#include "zuvo/kv/block.h"

#include <cassert>

#include "block_codec.h"
#include "kv_errors.h"

namespace zuvo::kv {

std::size_t shared_prefix_len(ByteView first_key, ByteView key) {
  const std::size_t shorter = std::min(first_key.size(), key.size());
  std::size_t i = 0;
  while (i < shorter && first_key[i] == key[i]) ++i;
  if (i == shorter && shorter <= 255) return 0;
  return std::min<std::size_t>(i, 255);
}

std::size_t BlockBuilder::estimated_size() const {
  return data_.size() + 2 * offsets_.size() + 2 + 4;
}

bool BlockBuilder::add(ByteView key, ByteView value) {
  assert(!key.empty() && key.size() <= 0xFFFF);
  if (is_empty()) {
    first_key_ = to_bytes(key);
    last_key_ = first_key_;
    data_.assign(value.begin(), value.end());
    if (value.size() > block_size_) {
      large_ = true;
    } else {
      offsets_.push_back(0);
    }
    return true;
  }
  if (large_) return false;
  if (estimated_size() + key.size() + value.size() + 3 > block_size_) return false;
  assert(compare_bytes(last_key_, key) < 0);

  offsets_.push_back(static_cast<std::uint16_t>(data_.size()));
  const std::size_t p = shared_prefix_len(first_key_, key);
  const std::size_t s = key.size() - p;
  data_.push_back(static_cast<std::uint8_t>(p));
  put_u16_le(data_, static_cast<std::uint16_t>(s));
  data_.insert(data_.end(), key.begin() + static_cast<std::ptrdiff_t>(p), key.end());
  data_.insert(data_.end(), value.begin(), value.end());
  last_key_ = to_bytes(key);
  return true;
}

BuiltBlock BlockBuilder::build() {
  BuiltBlock out;
  out.is_large = large_;
  out.first_key = std::move(first_key_);
  out.last_key = std::move(last_key_);
  out.payload = std::move(data_);
  if (!large_) {
    for (std::uint16_t off : offsets_) put_u16_le(out.payload, off);
    put_u16_le(out.payload, static_cast<std::uint16_t>(offsets_.size()));
  }
  data_.clear();
  offsets_.clear();
  first_key_.clear();
  last_key_.clear();
  large_ = false;
  return out;
}

Result<std::shared_ptr<const Block>, ZuvoError> Block::decode(std::shared_ptr<const Bytes> owner,
                                                              ByteView stored,
                                                              const BlockMeta& meta) {
  if (stored.size() < 4) return kv_invalid_bytes();
  ByteView payload = stored.first(stored.size() - 4);

  std::shared_ptr<Block> block(new Block());
  block->first_key_ = meta.first_key;
  if (meta.compression == CompressionType::kLz4) {
    ZUVO_ASSIGN_OR_RETURN(Bytes plain, lz4_frame_decompress(payload));
    auto holder = std::make_shared<const Bytes>(std::move(plain));
    payload = ByteView(*holder);
    block->owner_ = std::move(holder);
  } else {
    block->owner_ = std::move(owner);
  }

  if (meta.is_large) {
    block->large_ = true;
    block->data_ = payload;
    block->starts_.push_back(0);
    return std::shared_ptr<const Block>(std::move(block));
  }

  if (payload.size() < 2) return kv_data_corruption();
  const std::size_t n = get_u16_le(payload.data() + payload.size() - 2);
  if (n == 0 || 2 + 2 * n > payload.size()) return kv_data_corruption();
  const std::size_t data_end = payload.size() - 2 - 2 * n;
  const std::uint8_t* offsets = payload.data() + data_end;
  block->data_ = payload.first(data_end);
  block->starts_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t start = get_u16_le(offsets + 2 * i);
    if (i == 0 ? start != 0 : start < block->starts_.back()) return kv_data_corruption();
    if (start > data_end) return kv_data_corruption();
    block->starts_.push_back(static_cast<std::uint32_t>(start));
  }

  // Every entry after the first needs its header and suffix inside its own span, a prefix no
  // longer than the first key, and a key above the previous one.
  Bytes prev = block->first_key_;
  Bytes key;
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t start = block->starts_[i];
    const std::size_t end = i + 1 < n ? block->starts_[i + 1] : data_end;
    if (end - start < 3) return kv_data_corruption();
    const std::size_t p = payload[start];
    const std::size_t s = get_u16_le(payload.data() + start + 1);
    if (s > end - start - 3) return kv_data_corruption();
    if (p > block->first_key_.size()) return kv_data_corruption();
    key.assign(block->first_key_.begin(),
               block->first_key_.begin() + static_cast<std::ptrdiff_t>(p));
    key.insert(key.end(), payload.begin() + static_cast<std::ptrdiff_t>(start + 3),
               payload.begin() + static_cast<std::ptrdiff_t>(start + 3 + s));
    if (compare_bytes(prev, key) >= 0) return kv_data_corruption();
    prev.swap(key);
  }
  if (compare_bytes(prev, meta.last_key) != 0) return kv_data_corruption();
  return std::shared_ptr<const Block>(std::move(block));
}

ByteView Block::suffix_at(std::size_t i, std::size_t* prefix) const {
  const std::size_t start = starts_[i];
  *prefix = data_[start];
  const std::size_t s = get_u16_le(data_.data() + start + 1);
  return data_.subspan(start + 3, s);
}

Bytes Block::key_at(std::size_t i) const {
  Bytes key;
  key_into(i, key);
  return key;
}

void Block::key_into(std::size_t i, Bytes& out) const {
  if (i == 0) {
    out.assign(first_key_.begin(), first_key_.end());
    return;
  }
  std::size_t p = 0;
  ByteView suffix = suffix_at(i, &p);
  out.assign(first_key_.begin(), first_key_.begin() + static_cast<std::ptrdiff_t>(p));
  out.insert(out.end(), suffix.begin(), suffix.end());
}

ByteView Block::value_at(std::size_t i) const {
  if (large_) return data_;
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : data_.size();
  std::size_t start = starts_[i];
  if (i != 0) start += 3 + get_u16_le(data_.data() + start + 1);
  return data_.subspan(start, end - start);
}

int Block::compare_key_at(std::size_t i, ByteView key) const {
  if (i == 0) return compare_bytes(first_key_, key);
  std::size_t p = 0;
  ByteView suffix = suffix_at(i, &p);
  // Compare the two pieces of the entry's key without building it.
  const std::size_t head = std::min(p, key.size());
  const int c = compare_bytes(ByteView(first_key_).first(head), key.first(head));
  if (c != 0) return c;
  if (p > key.size()) return 1;
  return compare_bytes(suffix, key.subspan(p));
}

std::size_t Block::lower_bound(ByteView key) const {
  std::size_t lo = 0, hi = len();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compare_key_at(mid, key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::size_t Block::upper_bound(ByteView key) const {
  std::size_t lo = 0, hi = len();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compare_key_at(mid, key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace zuvo::kv
