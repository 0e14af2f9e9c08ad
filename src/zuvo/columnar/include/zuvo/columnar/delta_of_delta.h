#pragma once
// DeltaOfDelta: for slowly changing integers (Lamports, timestamps, counters).
//
//   [head: option of zigzag varint i64]   00 for an empty sequence, else 01 + the first value
//   [B: u8]                               bits used in the last byte of the stream (1..8), 0 if
//   none [bit stream, most significant bit first], one code per value after the first:
//       dod = (value - prev) - prev_delta          (prev_delta starts at 0)
//       dod == 0                     0
//       -63 ..= 64                   10     + 7 bits  (dod + 63)
//       -255 ..= 256                 110    + 9 bits  (dod + 255)
//       -2047 ..= 2048               1110   + 12 bits (dod + 2047)
//       -1048575 ..= 1048576         11110  + 21 bits (dod + 1048575)
//       anything else                11111  + 64 bits (two's complement)
//
//   1, 2, 3  ->  01 02 02 A0 00        7  ->  01 0E 00        (none)  ->  00 00
//
// The reader is told how many values to read. It never reads past the B valid bits of the last
// byte of its input and consumes exactly up to the byte holding the last bit it read, so these
// sequences can sit back to back with other data (rest() is what follows).

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zuvo/columnar/byte_io.h"

namespace zuvo {

class DeltaOfDeltaEncoder {
 public:
  // Fails with "delta overflow 64 bits" or "delta of delta overflow 64 bits" (the encoder is
  // unchanged then).
  ColumnarResult<std::monostate> append(std::int64_t value);
  Bytes finish();

 private:
  void write_bits(std::uint64_t bits, int count);

  std::optional<std::int64_t> head_;
  std::int64_t prev_ = 0;
  std::int64_t prev_delta_ = 0;
  std::vector<std::uint64_t> words_;
  std::uint64_t word_ = 0;
  int used_ = 0;  // bits used in word_
};

class DeltaOfDeltaDecoder {
 public:
  // Reads the head and the B byte.
  static ColumnarResult<DeltaOfDeltaDecoder> open(ByteView bytes);

  // The next value; fails once the sequence or its bits run out.
  ColumnarResult<std::int64_t> next();

  // Exactly n values, each checked against T's range. Fewer: "The elements of decoder is less
  // than n (" n ")".
  template <std::integral T>
  ColumnarResult<std::vector<T>> decode_n(std::size_t n) {
    std::vector<T> out;
    // Every value after the first takes at least one bit, which bounds n by the input.
    out.reserve(std::min<std::size_t>(n, 1 + 8 * (bytes_.size() - stream_start_)));
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t v;
      Step step = next_raw(v);
      if (step == Step::Exhausted) {
        return ColumnarError::ColumnarDecode("The elements of decoder is less than n (" +
                                             std::to_string(n) + ")");
      }
      if (step == Step::Overflow) return overflow_error();
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())) {
        return ColumnarError::ColumnarDecode("DeltaOfDelta value " + std::to_string(v) +
                                             " does not fit the column type");
      }
      out.push_back(static_cast<T>(v));
    }
    return out;
  }

  // Bytes consumed: head, B, and the stream up to the byte holding the last bit read.
  std::size_t position() const;
  // What follows the consumed bytes.
  ByteView rest() const { return bytes_.subspan(position()); }

 private:
  enum class Step : std::uint8_t { Ok, Exhausted, Overflow };

  Step next_raw(std::int64_t& out);
  // False when fewer than `count` valid bits are left.
  bool read_bits(int count, std::uint64_t& out);
  static ColumnarError overflow_error() {
    return ColumnarError::ColumnarDecode("DeltaOfDelta value overflows 64 bits");
  }

  ByteView bytes_;
  std::size_t stream_start_ = 0;  // offset of the bit stream in bytes_
  std::uint64_t valid_bits_ = 0;  // bits of the stream that may be read
  std::uint64_t bit_pos_ = 0;     // bits read so far
  std::optional<std::int64_t> head_;
  bool head_read_ = false;
  std::int64_t prev_ = 0;
  std::int64_t prev_delta_ = 0;
};

template <std::integral T>
ColumnarResult<Bytes> encode_delta_of_delta(std::span<const T> values) {
  DeltaOfDeltaEncoder enc;
  for (T v : values) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return ColumnarError::ColumnarEncode("value does not fit 64-bit signed");
      }
    }
    auto r = enc.append(static_cast<std::int64_t>(v));
    if (!r) return r.error();
  }
  return enc.finish();
}

// Decodes n values and reports the bytes that follow them.
template <std::integral T>
ColumnarResult<std::vector<T>> decode_delta_of_delta(ByteView bytes, std::size_t n,
                                                     ByteView* rest = nullptr) {
  auto dec = DeltaOfDeltaDecoder::open(bytes);
  if (!dec) return dec.error();
  auto values = dec->template decode_n<T>(n);
  if (!values) return values.error();
  if (rest) *rest = dec->rest();
  return values;
}

}  // namespace zuvo
