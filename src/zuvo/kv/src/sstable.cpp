// Sorted table layout (all integers little-endian):
//
//   0        4    5                        M                                      len-4   len
//   +--------+----+------------------------+---------------------------------------+-------+
//   | "ZUVO" | 00 | data blocks, key order | meta                                  | M:u32 |
//   +--------+----+------------------------+---------------------------------------+-------+
//
//   meta:  N:u32 | N block entries | xxHash32 (seed "ZUVO" as u32le) of the entries:u32
//
//   block entry:
//     offset:u32 | first_key_len:u16 | first_key | flags:u8 | last_key_len:u16 | last_key
//     flags bit 7: large-value block (no last key fields); bits 0-6: compression of the block.
//     A block ends where the next one starts; the last one ends at M.

#include "zuvo/kv/sstable.h"

#include <algorithm>

#include "block_codec.h"
#include "kv_errors.h"

namespace zuvo::kv {

namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'U', 'V', 'O'};
constexpr std::size_t kHeaderLen = 5;
constexpr std::uint8_t kLargeFlag = 0x80;
constexpr std::size_t kMinEntryLen = 7;  // offset, key length, flags

}  // namespace

// One contiguous buffer is its own single segment and is already the joined form, so export_all()
// has nothing to build. The segment takes a copy of the pointer before the last line moves it.
SsTable::SsTable(SharedBytes bytes, std::vector<BlockMeta> metas, std::uint32_t meta_offset)
    : metas_(std::move(metas)), meta_offset_(meta_offset) {
  size_ = held_ = bytes->size();
  segments_.push_back({bytes, ByteView(*bytes)});
  segment_starts_.push_back(0);
  bytes_ = std::move(bytes);
}

SsTable::SsTable(Segments segments, std::vector<BlockMeta> metas, std::uint32_t meta_offset)
    : segments_(std::move(segments)), metas_(std::move(metas)), meta_offset_(meta_offset) {
  // Each buffer counts once, as much of it as its segments say.
  std::unordered_map<const Bytes*, std::size_t> counted;
  segment_starts_.reserve(segments_.size());
  for (const Segment& s : segments_) {
    segment_starts_.push_back(size_);
    size_ += s.bytes.size();
    // An accountable of 0 charges the whole buffer. Two segments of one 1000-byte buffer that both
    // say 300 add 300 to held_, not 600; if one of them said 0, the buffer would add 1000.
    const std::size_t part = s.accountable != 0 ? s.accountable : s.owner->size();
    std::size_t& c = counted[s.owner.get()];
    c = std::max(c, part);
  }
  for (const auto& [owner, part] : counted) held_ += part;
  // A lone segment that spans its whole buffer can be exported as it is, without a copy.
  if (segments_.size() == 1 && segments_[0].bytes.size() == segments_[0].owner->size()) {
    bytes_ = segments_[0].owner;
  }
}

// Joins the segments on first demand, and call_once makes concurrent callers wait for the same
// result. The returned reference points to a member, so it lives as long as the table; the
// segments keep their own buffers.
const SharedBytes& SsTable::export_all() const {
  std::call_once(joined_once_, [this] {
    if (bytes_) return;
    auto joined = std::make_shared<Bytes>();
    joined->reserve(size_);
    for (const Segment& s : segments_)
      joined->insert(joined->end(), s.bytes.begin(), s.bytes.end());
    bytes_ = std::move(joined);
  });
  return bytes_;
}

std::size_t SsTable::segment_at(std::size_t offset) const {
  // The first start beyond the offset is one past the wanted segment. With starts 0, 100, 250,
  // offset 100 gives 2 - 1 = 1 and offset 99 gives 1 - 1 = 0. The first start is 0, so the
  // subtraction can't go below zero.
  auto it = std::upper_bound(segment_starts_.begin(), segment_starts_.end(), offset);
  return static_cast<std::size_t>(it - segment_starts_.begin()) - 1;
}

Result<std::shared_ptr<const SsTable>, ZuvoError> SsTable::import_all(ByteView bytes,
                                                                      bool check_checksum) {
  return import_all(std::make_shared<const Bytes>(bytes.begin(), bytes.end()), check_checksum);
}

Result<std::shared_ptr<const SsTable>, ZuvoError> SsTable::import_all(SharedBytes shared,
                                                                      bool check_checksum) {
  // A null buffer is treated as an empty one and then fails the length check like any other short
  // input.
  if (!shared) shared = std::make_shared<const Bytes>();
  const ByteView view(*shared);
  return import_all(Segment{std::move(shared), view}, check_checksum);
}

Result<std::shared_ptr<const SsTable>, ZuvoError> SsTable::import_all(Segment segment,
                                                                      bool check_checksum) {
  // Without an owner nothing would keep the bytes alive, so the table takes its own copy.
  if (!segment.owner) {
    segment.owner = std::make_shared<const Bytes>(segment.bytes.begin(), segment.bytes.end());
    segment.bytes = ByteView(*segment.owner);
  }
  // A table embedded in a larger buffer is charged for its own part only: 10 KiB inside a 1 MiB
  // buffer counts as 10 KiB, where 0 would count the full MiB.
  if (segment.bytes.size() < segment.owner->size()) segment.accountable = segment.bytes.size();
  const ByteView b = segment.bytes;
  const std::uint64_t len = b.size();
  // This keeps the reads of the five header bytes and of the final M in range; the metadata checks
  // below are stricter.
  if (len <= 8) return kv_decode_error("Invalid sstable bytes");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), b.begin())) {
    return kv_decode_error("Invalid magic number");
  }
  if (b[4] != kSsTableSchemaVersion) {
    return kv_invalid_schema_version(b[4], kSsTableSchemaVersion);
  }

  const std::uint64_t m = get_u32_le(b.data() + len - 4);
  // The arithmetic is 64-bit, so sums with 32-bit values read from the input can't wrap around.
  if (m < kHeaderLen || m + 4 > len - 4) return kv_invalid_bytes();
  const std::uint64_t n = get_u32_le(b.data() + m);
  const std::uint64_t meta_len = len - 4 - m;
  // The claimed count must fit the bytes present before it sizes the reserve: 1000 entries need at
  // least 4 + 7000 + 4 = 7008 bytes of metadata.
  if (n > kMaxBlockCount || meta_len < 4 + kMinEntryLen * n + 4) return kv_invalid_bytes();

  // Entries may not run into the checksum, which sits before M's own 4 bytes.
  const std::uint64_t limit = len - 8;
  std::uint64_t pos = m + 4;
  // Must pass before each read, with k covering all bytes about to be consumed.
  auto need = [&](std::uint64_t k) { return pos + k <= limit; };
  std::vector<BlockMeta> metas;
  metas.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    BlockMeta meta;
    if (!need(6)) return kv_invalid_bytes();
    meta.offset = get_u32_le(b.data() + pos);
    const std::size_t first_len = get_u16_le(b.data() + pos + 4);
    pos += 6;
    // The extra byte is the flags byte, which is read right after the key without another check.
    if (!need(first_len + 1)) return kv_invalid_bytes();
    meta.first_key.assign(b.begin() + static_cast<std::ptrdiff_t>(pos),
                          b.begin() + static_cast<std::ptrdiff_t>(pos + first_len));
    pos += first_len;
    const std::uint8_t flags = b[pos++];
    meta.is_large = (flags & kLargeFlag) != 0;
    // Flags 0x81 mean a large block with compression 1; anything above 1 in the low seven bits is
    // refused before the cast to the enum.
    const unsigned compression = flags & 0x7F;
    if (compression > 1) return kv_invalid_compression(compression);
    meta.compression = static_cast<CompressionType>(compression);
    if (!meta.is_large) {
      if (!need(2)) return kv_invalid_bytes();
      const std::size_t last_len = get_u16_le(b.data() + pos);
      pos += 2;
      if (!need(last_len)) return kv_invalid_bytes();
      meta.last_key.assign(b.begin() + static_cast<std::ptrdiff_t>(pos),
                           b.begin() + static_cast<std::ptrdiff_t>(pos + last_len));
      pos += last_len;
    }
    metas.push_back(std::move(meta));
  }
  // The bounds checks keep pos at or below limit, so these four bytes exist even when there are no
  // entries.
  const std::uint32_t stored_sum = get_u32_le(b.data() + pos);
  if (checksum(ByteView(b).subspan(m + 4, pos - (m + 4))) != stored_sum) {
    return kv_checksum_mismatch();
  }
  // The checksum must sit directly before M, so spare bytes between the two are refused.
  if (pos + 4 != len - 4) return kv_invalid_bytes();

  // Blocks must tile the data area in order, each long enough for its checksum.
  for (std::size_t i = 0; i < metas.size(); ++i) {
    const std::uint64_t start = metas[i].offset;
    const std::uint64_t end = i + 1 < metas.size() ? metas[i + 1].offset : m;
    // The order test comes before the subtraction, which would wrap on unsigned values if start
    // were past end. At least 4 bytes are required because readers strip the checksum with size()
    // - 4.
    if (start < kHeaderLen || end > m || start > end || end - start < 4) {
      return kv_invalid_bytes();
    }
  }
  // Keys are never empty and the index must be sorted, or lookups would skip live blocks.
  for (std::size_t i = 0; i < metas.size(); ++i) {
    const BlockMeta& meta = metas[i];
    if (meta.first_key.empty()) return kv_data_corruption();
    if (compare_bytes(meta.first_key, meta.max_key()) > 0) return kv_data_corruption();
    // Neighbouring blocks can't even share a key. The binary searches over the index and the
    // single-block lookup in get() both depend on this.
    if (i > 0 && compare_bytes(metas[i - 1].max_key(), meta.first_key) >= 0) {
      return kv_data_corruption();
    }
  }

  auto table = std::shared_ptr<SsTable>(
      new SsTable(Segments{std::move(segment)}, std::move(metas), static_cast<std::uint32_t>(m)));
  if (check_checksum) {
    for (std::size_t i = 0; i < table->block_count(); ++i) {
      // The trailing checksum covers the payload as stored, so compressed blocks are verified
      // without decompressing them.
      ByteView stored = table->stored_block(i);
      ByteView payload = stored.first(stored.size() - 4);
      if (checksum(payload) != get_u32_le(stored.data() + payload.size())) {
        return kv_checksum_mismatch();
      }
    }
  }
  return std::shared_ptr<const SsTable>(std::move(table));
}

ByteView SsTable::stored_block(std::size_t i) const {
  const std::size_t start = metas_[i].offset;
  const std::size_t end = i + 1 < metas_.size() ? metas_[i + 1].offset : meta_offset_;
  // A block never straddles two segments: the builder adds whole blocks.
  const std::size_t s = segment_at(start);
  // Offsets count from the start of the whole table. With segments starting at 0 and 100, a block
  // at 130 to 180 is bytes 30 to 80 of segment 1.
  return segments_[s].bytes.subspan(start - segment_starts_[s], end - start);
}

const SharedBytes& SsTable::stored_block_owner(std::size_t i) const {
  return segments_[segment_at(metas_[i].offset)].owner;
}

std::size_t SsTable::stored_block_accountable(std::size_t i) const {
  return segments_[segment_at(metas_[i].offset)].accountable;
}

void SsTable::drop_cached_blocks() const {
  std::lock_guard lock(cache_mutex_);
  // Blocks still held by readers survive through their shared pointers. Map and order list are
  // cleared together because eviction expects them to list the same blocks.
  cache_.clear();
  cache_order_.clear();
}

Result<std::shared_ptr<const Block>, ZuvoError> SsTable::read_block(std::size_t i) const {
  {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(i);
    if (it != cache_.end()) return it->second;
  }
  // Decoded outside the lock; two readers racing on one block decode it twice, harmlessly.
  ZUVO_ASSIGN_OR_RETURN(std::shared_ptr<const Block> block,
                        Block::decode(stored_block_owner(i), stored_block(i), metas_[i]));
  std::lock_guard lock(cache_mutex_);
  // If another reader stored this block first, emplace keeps that one and it is returned, so the
  // order list never gets a second entry for it.
  auto [it, inserted] = cache_.emplace(i, block);
  if (inserted) {
    cache_order_.push_back(i);
    // Eviction is by age of insertion, and a hit doesn't renew a block. The new index is at the
    // back, so with a capacity of at least one the returned entry isn't the one erased.
    if (cache_.size() > kBlockCacheCapacity) {
      cache_.erase(cache_order_.front());
      cache_order_.pop_front();
    }
  }
  return it->second;
}

// Finds the first block whose greatest key is at or above the key, or strictly above it. With
// blocks a-c and f-h, key c gives 0, or 1 when strict; a result equal to the block count means no
// such block.
std::size_t SsTable::first_block_reaching(ByteView key, bool strict) const {
  auto it = std::partition_point(metas_.begin(), metas_.end(), [&](const BlockMeta& m) {
    const int c = compare_bytes(m.max_key(), key);
    return strict ? c <= 0 : c < 0;
  });
  return static_cast<std::size_t>(it - metas_.begin());
}

// Counts the blocks whose first key is at or below the key, or strictly below it. With blocks a-c
// and f-h, key f gives 2, or 1 when strict.
std::size_t SsTable::blocks_starting_before(ByteView key, bool strict) const {
  auto it = std::partition_point(metas_.begin(), metas_.end(), [&](const BlockMeta& m) {
    const int c = compare_bytes(m.first_key, key);
    return strict ? c < 0 : c <= 0;
  });
  return static_cast<std::size_t>(it - metas_.begin());
}

Result<std::optional<Bytes>, ZuvoError> SsTable::get(ByteView key) const {
  const std::size_t i = first_block_reaching(key, false);
  // A key in a gap is answered from the index alone: d between a-c and f-h reaches block 1, whose
  // first key f is greater.
  if (i == metas_.size() || compare_bytes(metas_[i].first_key, key) > 0) {
    return std::optional<Bytes>();
  }
  ZUVO_ASSIGN_OR_RETURN(std::shared_ptr<const Block> block, read_block(i));
  const std::size_t e = block->lower_bound(key);
  if (e == block->len() || block->compare_key_at(e, key) != 0) return std::optional<Bytes>();
  // A stored empty value comes back as a present but empty result, which lets MemKvStore::get()
  // tell a deletion marker from a missing key.
  return std::optional<Bytes>(to_bytes(block->value_at(e)));
}

Result<bool, ZuvoError> SsTable::contains_key(ByteView key) const {
  ZUVO_ASSIGN_OR_RETURN(std::optional<Bytes> v, get(key));
  return v.has_value();
}

std::optional<ByteView> SsTable::first_key() const {
  if (metas_.empty()) return std::nullopt;
  // The view points into the index, so it must not outlive the table.
  return ByteView(metas_.front().first_key);
}

std::optional<ByteView> SsTable::last_key() const {
  if (metas_.empty()) return std::nullopt;
  return metas_.back().max_key();
}

SsTableIter SsTable::iter(Bound start, Bound end) const {
  // The iterator shares ownership of the table, which therefore must itself be held by a
  // shared_ptr.
  return SsTableIter(shared_from_this(), std::move(start), std::move(end));
}

// Nothing is read here, so a block that fails to decode shows up as an error from the first next()
// or next_back().
SsTableIter::SsTableIter(std::shared_ptr<const SsTable> table, Bound start, Bound end)
    : table_(std::move(table)), start_(std::move(start)), end_(std::move(end)) {}

Result<void, ZuvoError> SsTableIter::load(std::size_t block, std::size_t* slot_index,
                                          std::shared_ptr<const Block>* slot) {
  // Each end keeps its current block, so stepping inside it avoids the cache lock. The pointer is
  // tested too, because the index alone doesn't prove that a block was loaded.
  if (*slot_index == block && *slot) return {};
  ZUVO_ASSIGN_OR_RETURN(*slot, table_->read_block(block));
  *slot_index = block;
  return {};
}

// Turns the bounds into a half-open span of positions. With entries a, b, c and f, g, h in two
// blocks, the range from b up to but excluding g becomes {0, 1} to {1, 1} and yields b, c, f.
Result<void, ZuvoError> SsTableIter::init() {
  const std::size_t n = table_->block_count();
  front_ = {0, 0};
  if (start_.kind != Bound::Kind::kUnbounded) {
    const bool strict = start_.kind == Bound::Kind::kExcluded;
    front_.block = table_->first_block_reaching(start_.key, strict);
    if (front_.block < n) {
      ZUVO_TRY(load(front_.block, &front_index_, &front_block_));
      front_.entry =
          strict ? front_block_->upper_bound(start_.key) : front_block_->lower_bound(start_.key);
    }
  }
  // Without an end bound the span ends just past the last block.
  back_ = {n, 0};
  if (end_.kind != Bound::Kind::kUnbounded) {
    const bool strict = end_.kind == Bound::Kind::kExcluded;
    const std::size_t j = table_->blocks_starting_before(end_.key, strict);
    // If no block starts before the end bound, {0, 0} makes the span empty.
    back_ = {0, 0};
    if (j > 0) {
      ZUVO_TRY(load(j - 1, &back_index_, &back_block_));
      back_ = {j - 1,
               strict ? back_block_->lower_bound(end_.key) : back_block_->upper_bound(end_.key)};
    }
  }
  ready_ = true;
  return {};
}

Result<std::optional<KvEntry>, ZuvoError> SsTableIter::next() {
  if (!ready_) ZUVO_TRY(init());
  while (true) {
    // Tested again after each move to a new block, since the back end may already stand at that
    // position.
    if (!(front_ < back_)) return std::optional<KvEntry>();
    ZUVO_TRY(load(front_.block, &front_index_, &front_block_));
    if (front_.entry < front_block_->len()) break;
    ++front_.block;
    front_.entry = 0;
  }
  return std::optional<KvEntry>(front_block_->entry_at(front_.entry++));
}

Result<std::optional<KvEntry>, ZuvoError> SsTableIter::next_back() {
  if (!ready_) ZUVO_TRY(init());
  while (true) {
    if (!(front_ < back_)) return std::optional<KvEntry>();
    if (back_.entry > 0) {
      ZUVO_TRY(load(back_.block, &back_index_, &back_block_));
      break;
    }
    // Entry 0 means this block is used up from behind. front_ is still before back_, so an earlier
    // block exists and the decrement can't wrap.
    --back_.block;
    ZUVO_TRY(load(back_.block, &back_index_, &back_block_));
    // The loop repeats instead of returning, because front_ may already be at the end of this
    // block: front {0, 3} and back {1, 0} become equal at {0, 3}, and the iteration ends.
    back_.entry = back_block_->len();
  }
  return std::optional<KvEntry>(back_block_->entry_at(--back_.entry));
}

}  // namespace zuvo::kv
