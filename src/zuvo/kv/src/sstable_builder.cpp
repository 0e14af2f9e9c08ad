// Writes the table layout described in sstable.cpp: header, blocks as they fill, then the meta
// (block count, block entries, their checksum) and the meta offset.

#include "zuvo/kv/sstable_builder.h"

#include <cassert>
#include <limits>

#include "block_codec.h"
#include "kv_errors.h"

namespace zuvo::kv {

namespace {
// The high bit of an entry's flags byte. It is or-ed with the compression value, so that value has
// to stay below 0x80.
constexpr std::uint8_t kLargeFlag = 0x80;
}  // namespace

SsTableBuilder::SsTableBuilder(SsTableOptions options)
    : options_(options), block_(options.block_size) {
  buf_ = {'Z', 'U', 'V', 'O', kSsTableSchemaVersion};
  note_own_bytes(buf_.size());
}

// Call this after appending n bytes to buf_. size_ counts the whole logical table, adopted blocks
// included, so it can run ahead of buf_.size().
void SsTableBuilder::note_own_bytes(std::size_t n) {
  if (n == 0) return;
  size_ += n;
  if (!pieces_.empty() && !pieces_.back().owner) {
    pieces_.back().len += n;
    return;
  }
  // A piece of own bytes is kept as an offset, not a pointer, because buf_ may reallocate while it
  // grows; build() resolves it.
  pieces_.push_back({nullptr, nullptr, buf_.size() - n, n});
}

void SsTableBuilder::add(ByteView key, ByteView value) {
  if (value.empty() && !options_.should_encode_none) return;
  // A refused entry closes the current block and is tried again on the next one.
  if (block_.add(key, value)) return;
  finish_current_block();
  const bool added = block_.add(key, value);
  assert(added);
  (void)added;
}

void SsTableBuilder::finish_current_block() {
  if (block_.is_empty()) return;
  BuiltBlock built = block_.build();
  BlockMeta meta;
  meta.first_key = std::move(built.first_key);
  meta.is_large = built.is_large;
  // A large block records no last key, and build() leaves the field out of its entry.
  if (!built.is_large) meta.last_key = std::move(built.last_key);

  Bytes frame;
  if (options_.compression == CompressionType::kLz4) {
    // Stored compressed only when the frame is strictly smaller than the raw payload.
    frame = lz4_frame_compress(built.payload);
    if (!frame.empty() && frame.size() < built.payload.size()) {
      meta.compression = CompressionType::kLz4;
    }
  }
  const Bytes& stored = meta.compression == CompressionType::kLz4 ? frame : built.payload;
  // The checksum covers the bytes as stored, so it can be verified before decompressing. It
  // follows the block and is not part of the offset.
  const std::uint32_t sum = checksum(stored);
  append_block_bytes(std::move(meta), stored);
  put_u32_le(buf_, sum);
  note_own_bytes(4);
}

// Adds no checksum, so the stored bytes must already end with theirs. With an owner they are
// referenced, not copied; without one they go into buf_.
void SsTableBuilder::add_stored_block(BlockMeta meta, ByteView stored, const SharedBytes& owner,
                                      std::size_t accountable) {
  // Entries added earlier must land before this block.
  finish_current_block();
  if (!owner) {
    append_block_bytes(std::move(meta), stored);
    return;
  }
  if (size_ > std::numeric_limits<std::uint32_t>::max()) too_large_ = true;
  meta.offset = static_cast<std::uint32_t>(size_);
  metas_.push_back(std::move(meta));
  size_ += stored.size();
  Piece* last = pieces_.empty() ? nullptr : &pieces_.back();
  // Neighbouring blocks of one owner become a single piece: 40 bytes at address 100, then a block
  // at 140, extend the same range.
  if (last && last->owner == owner && last->data + last->len == stored.data()) {
    last->len += stored.size();
    return;
  }
  pieces_.push_back({owner, stored.data(), 0, stored.size(), accountable});
}

void SsTableBuilder::append_block_bytes(BlockMeta meta, ByteView stored) {
  if (size_ > std::numeric_limits<std::uint32_t>::max()) too_large_ = true;
  meta.offset = static_cast<std::uint32_t>(size_);
  buf_.insert(buf_.end(), stored.begin(), stored.end());
  note_own_bytes(stored.size());
  metas_.push_back(std::move(meta));
}

Result<std::shared_ptr<const SsTable>, ZuvoError> SsTableBuilder::build() {
  finish_current_block();
  // Taken after the last flush and before the meta is appended, so it is the logical offset where
  // the meta starts.
  const std::size_t m = size_;
  if (too_large_ || m > std::numeric_limits<std::uint32_t>::max()) {
    return ZuvoError::Unknown("sorted table larger than 4 GiB");
  }
  // An index into buf_, unlike m: a 5-byte header and an adopted 100-byte block give m = 105 but
  // meta_start = 5.
  const std::size_t meta_start = buf_.size();
  put_u32_le(buf_, static_cast<std::uint32_t>(metas_.size()));
  const std::size_t entries_start = buf_.size();
  for (const BlockMeta& meta : metas_) {
    put_u32_le(buf_, meta.offset);
    put_u16_le(buf_, static_cast<std::uint16_t>(meta.first_key.size()));
    buf_.insert(buf_.end(), meta.first_key.begin(), meta.first_key.end());
    buf_.push_back(static_cast<std::uint8_t>((meta.is_large ? kLargeFlag : 0) |
                                             static_cast<std::uint8_t>(meta.compression)));
    if (!meta.is_large) {
      put_u16_le(buf_, static_cast<std::uint16_t>(meta.last_key.size()));
      buf_.insert(buf_.end(), meta.last_key.begin(), meta.last_key.end());
    }
  }
  // Covers the entries only, not the block count before them.
  put_u32_le(buf_, checksum(ByteView(buf_).subspan(entries_start)));
  put_u32_le(buf_, static_cast<std::uint32_t>(m));
  note_own_bytes(buf_.size() - meta_start);

  auto own = std::make_shared<const Bytes>(std::move(buf_));
  std::shared_ptr<const SsTable> table;
  // The header is always the first piece, so a single piece means everything lies in buf_.
  if (pieces_.size() == 1) {
    table.reset(new SsTable(std::move(own), std::move(metas_), static_cast<std::uint32_t>(m)));
  } else {
    Segments segments;
    segments.reserve(pieces_.size());
    for (const Piece& p : pieces_) {
      if (p.owner) {
        segments.push_back({p.owner, ByteView(p.data, p.len), p.accountable});
      } else {
        segments.push_back({own, ByteView(*own).subspan(p.begin, p.len), 0});
      }
    }
    table.reset(new SsTable(std::move(segments), std::move(metas_), static_cast<std::uint32_t>(m)));
  }
  // buf_ was moved from, so the header is written again and the builder can start another table.
  buf_ = {'Z', 'U', 'V', 'O', kSsTableSchemaVersion};
  metas_.clear();
  pieces_.clear();
  size_ = 0;
  note_own_bytes(buf_.size());
  too_large_ = false;
  return table;
}

}  // namespace zuvo::kv
