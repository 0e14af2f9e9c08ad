// DeltaOfDelta:
//
//   [head: 00 | 01 zigzag-varint(first)] [B: bits used in the last byte] [bit stream, MSB first]
//
// The writer packs codes into 64-bit words, emits every full word as 8 bytes big-endian and the
// last word as its first ceil(used / 8) bytes. Code table in delta_of_delta.h.

#include "zuvo/columnar/delta_of_delta.h"

namespace zuvo {

namespace {

// One code class for the change between successive deltas. The payload is the change minus min,
// hence never negative, and the range holds exactly 2^payload_bits values: -63 to 64 is 128 values
// in 7 bits.
struct Bucket {
  std::int64_t min, max;
  std::uint64_t prefix;
  int prefix_bits;
  int payload_bits;
};

// Ordered from narrow to wide: the encoder takes the first range that fits, and the decoder finds
// the entry by counting the leading ones of the prefix. Order, prefixes and ranges are thus part
// of the stored format.
constexpr Bucket kBuckets[] = {
    {-63, 64, 0b10, 2, 7},
    {-255, 256, 0b110, 3, 9},
    {-2047, 2048, 0b1110, 4, 12},
    {-1048575, 1048576, 0b11110, 5, 21},
};

}  // namespace

// Appends the highest bits first and splits a code that crosses a word boundary. With 60 bits
// used, a 7-bit payload puts its top 4 bits in this word and the other 3 in the next.
void DeltaOfDeltaEncoder::write_bits(std::uint64_t bits, int count) {
  // count <= 64; bits holds the value in its low `count` bits.
  while (count > 0) {
    int room = 64 - used_;
    int take = count < room ? count : room;
    std::uint64_t chunk = (count == 64 && take == 64) ? bits : (bits >> (count - take));
    // Clears the bits above this chunk, which an earlier round has already written.
    if (take < 64) chunk &= (std::uint64_t{1} << take) - 1;
    // Shifting a 64-bit word by 64 is undefined, so a chunk that fills a whole word replaces
    // word_, which is empty in that case.
    word_ = take == 64 ? chunk : ((word_ << take) | chunk);
    used_ += take;
    count -= take;
    if (used_ == 64) {
      words_.push_back(word_);
      word_ = 0;
      used_ = 0;
    }
  }
}

// The first value goes to the head and costs no stream bits. For 10, 12, 14 the changes are 2 and
// 0: the first is written as prefix 10 with payload 2 + 63 = 65, the second as a single 0 bit.
ColumnarResult<std::monostate> DeltaOfDeltaEncoder::append(std::int64_t value) {
  if (!head_) {
    head_ = value;
    prev_ = value;
    prev_delta_ = 0;
    return std::monostate{};
  }
  std::int64_t delta;
  if (__builtin_sub_overflow(value, prev_, &delta)) {
    return ColumnarError::ColumnarEncode("delta overflow 64 bits");
  }
  std::int64_t dod;
  if (__builtin_sub_overflow(delta, prev_delta_, &dod)) {
    return ColumnarError::ColumnarEncode("delta of delta overflow 64 bits");
  }
  // Updated only after both subtractions succeeded, so a refused value leaves the encoder as it
  // was.
  prev_ = value;
  prev_delta_ = delta;
  if (dod == 0) {
    write_bits(0, 1);
    return std::monostate{};
  }
  for (const Bucket& b : kBuckets) {
    if (dod >= b.min && dod <= b.max) {
      write_bits(b.prefix, b.prefix_bits);
      write_bits(static_cast<std::uint64_t>(dod - b.min), b.payload_bits);
      return std::monostate{};
    }
  }
  write_bits(0b11111, 5);
  // The widest code stores the change as its raw 64 bits, with no offset.
  write_bits(static_cast<std::uint64_t>(dod), 64);
  return std::monostate{};
}

Bytes DeltaOfDeltaEncoder::finish() {
  Bytes out;
  if (!head_) {
    out.push_back(0);
  } else {
    out.push_back(1);
    write_zigzag_i64(out, *head_);
  }
  std::size_t total_bits = words_.size() * 64 + static_cast<std::size_t>(used_);
  // Gives 1 to 8 for a stream with bits and 0 only for one without: 9 bits give 1, 16 bits give 8.
  // The decoder needs it to tell padding from a trailing 0 bit, which is a real code.
  out.push_back(total_bits == 0 ? 0 : static_cast<std::uint8_t>((total_bits - 1) % 8 + 1));
  for (std::uint64_t w : words_) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  if (used_ > 0) {
    // used_ is between 1 and 63 here, so the shift is defined. With 10 bits used, the top two
    // bytes of the shifted word are written.
    std::uint64_t w = word_ << (64 - used_);  // left-align the partial word
    int nbytes = (used_ + 7) / 8;
    for (int i = 0; i < nbytes; ++i) out.push_back(static_cast<std::uint8_t>(w >> (56 - 8 * i)));
  }
  // Back to the starting state, so the next append begins a new column with its own head.
  head_.reset();
  prev_ = prev_delta_ = 0;
  words_.clear();
  word_ = 0;
  used_ = 0;
  return out;
}

ColumnarResult<DeltaOfDeltaDecoder> DeltaOfDeltaDecoder::open(ByteView bytes) {
  DeltaOfDeltaDecoder d;
  d.bytes_ = bytes;
  ByteReader r(bytes);
  auto has_head = r.read_option_flag();
  if (!has_head) {
    // An empty input gets the decoder's own error, while a bad head flag keeps the reader's.
    if (bytes.empty()) return ColumnarError::ColumnarDecode("Invalid DeltaOfDelta input");
    return has_head.error();
  }
  if (*has_head) {
    auto head = r.read_zigzag_i64();
    if (!head) return head.error();
    d.head_ = *head;
  }
  auto used = r.read_u8();
  if (!used) return ColumnarError::ColumnarDecode("Invalid DeltaOfDelta input");
  if (*used > 8) {
    return ColumnarError::ColumnarDecode("Invalid DeltaOfDelta input");
  }
  d.stream_start_ = r.position();
  std::size_t stream_bytes = r.remaining();
  // Every byte of the input after B is readable except the unused low bits of the very last.
  d.valid_bits_ = stream_bytes == 0 ? 0 : (stream_bytes - 1) * 8 + *used;
  return d;
}

// The whole request is checked before any bit is taken, so a failed read leaves both bit_pos_ and
// out untouched.
bool DeltaOfDeltaDecoder::read_bits(int count, std::uint64_t& out) {
  if (bit_pos_ + static_cast<std::uint64_t>(count) > valid_bits_) return false;
  std::uint64_t v = 0;
  while (count > 0) {
    int bit_in_byte = static_cast<int>(bit_pos_ % 8);
    int take = 8 - bit_in_byte;
    if (take > count) take = count;
    std::uint8_t byte = bytes_[stream_start_ + bit_pos_ / 8];
    // Takes as many bits as the current byte still holds, highest first, and masks off those
    // consumed earlier.
    v = (v << take) | ((byte >> (8 - bit_in_byte - take)) & ((1u << take) - 1));
    bit_pos_ += static_cast<std::uint64_t>(take);
    count -= take;
  }
  out = v;
  return true;
}

// No value count is stored: the column ends when the valid bits run out, which is why a failed
// read means Exhausted. The head comes first and uses no stream bits.
DeltaOfDeltaDecoder::Step DeltaOfDeltaDecoder::next_raw(std::int64_t& out) {
  if (!head_read_) {
    if (!head_) return Step::Exhausted;
    head_read_ = true;
    prev_ = *head_;
    prev_delta_ = 0;
    out = prev_;
    return Step::Ok;
  }
  // Prefix: up to four 1 bits then a 0, or five 1 bits.
  int ones = 0;
  std::uint64_t bit = 0;
  while (ones < 5) {
    if (!read_bits(1, bit)) return Step::Exhausted;
    if (bit == 0) break;
    ++ones;
  }
  std::int64_t dod;
  std::uint64_t payload = 0;
  if (ones == 0) {
    dod = 0;
  } else if (ones < 5) {
    const Bucket& b = kBuckets[ones - 1];
    if (!read_bits(b.payload_bits, payload)) return Step::Exhausted;
    // Undoes the encoder's offset: payload 65 in the first bucket is 65 - 63 = 2.
    dod = static_cast<std::int64_t>(payload) + b.min;
  } else {
    if (!read_bits(64, payload)) return Step::Exhausted;
    dod = static_cast<std::int64_t>(payload);
  }
  std::int64_t delta, value;
  // Both sums are checked before prev_delta_ and prev_ change, so an overflow does not alter the
  // running state.
  if (__builtin_add_overflow(prev_delta_, dod, &delta) ||
      __builtin_add_overflow(prev_, delta, &value)) {
    return Step::Overflow;
  }
  prev_delta_ = delta;
  prev_ = value;
  out = value;
  return Step::Ok;
}

// Running out of values is an error here, unlike in the run-length decoders, whose next() returns
// an empty optional.
ColumnarResult<std::int64_t> DeltaOfDeltaDecoder::next() {
  std::int64_t v;
  switch (next_raw(v)) {
    case Step::Ok:
      return v;
    case Step::Exhausted:
      return ColumnarError::ColumnarDecode("DeltaOfDelta sequence exhausted");
    case Step::Overflow:
      break;
  }
  return overflow_error();
}

// Rounds up to whole bytes, so a partly read byte counts as consumed: 9 bits read put the position
// 2 bytes past the stream start.
std::size_t DeltaOfDeltaDecoder::position() const {
  return stream_start_ + static_cast<std::size_t>((bit_pos_ + 7) / 8);
}

}  // namespace zuvo
