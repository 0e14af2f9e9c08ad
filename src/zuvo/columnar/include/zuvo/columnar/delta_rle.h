#pragma once
// DeltaRle: each value widened to 128 bits and replaced by its difference from the previous one
// (the value before the first is 0); the differences are AnyRle-coded as 128-bit elements.
//
//   10, 11, 12  ->  deltas 10, 1, 1  ->  01 14 04 02
//
// The decoder adds the differences up, saturating at the 128-bit bounds, and narrows each sum to
// the column's type; a sum out of range fails with "{sum} cannot be safely converted from i128".

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "zuvo/columnar/any_rle.h"

namespace zuvo {

template <std::integral T>
class DeltaRleEncoder {
 public:
  void append(T v) {
    i128 value = static_cast<i128>(v);
    rle_.append(value - last_);
    last_ = value;
  }
  Bytes finish() {
    last_ = 0;
    return rle_.finish();
  }

 private:
  AnyRleEncoder<i128> rle_;
  i128 last_ = 0;
};

template <std::integral T>
class DeltaRleDecoder {
 public:
  explicit DeltaRleDecoder(ByteView bytes) : rle_(bytes) {}

  ColumnarResult<std::optional<T>> next() {
    auto d = rle_.next();
    if (!d) return d.error();
    if (!*d) return std::optional<T>();
    i128 delta = **d;
    i128 sum;
    if (__builtin_add_overflow(last_, delta, &sum)) sum = delta > 0 ? kI128Max : kI128Min;
    last_ = sum;
    if (sum < static_cast<i128>(std::numeric_limits<T>::min()) ||
        sum > static_cast<i128>(std::numeric_limits<T>::max())) {
      return ColumnarError::RleDecode(i128_to_string(sum) +
                                      " cannot be safely converted from i128");
    }
    return std::optional<T>(static_cast<T>(sum));
  }

  ColumnarResult<std::vector<T>> decode_n(std::size_t n) {
    std::vector<T> out;
    out.reserve(std::min<std::size_t>(n, 4096));
    while (out.size() < n) {
      auto v = next();
      if (!v) return v.error();
      if (!*v) {
        return ColumnarError::RleDecode("expected " + std::to_string(n) +
                                        " values but the column holds " +
                                        std::to_string(out.size()));
      }
      out.push_back(**v);
    }
    return out;
  }

  ColumnarResult<std::vector<T>> decode_all(std::size_t max_values = kDefaultMaxColumnValues) {
    std::vector<T> out;
    for (;;) {
      auto v = next();
      if (!v) return v.error();
      if (!*v) return out;
      if (out.size() == max_values) {
        return ColumnarError::RleDecode("column holds more than " + std::to_string(max_values) +
                                        " values");
      }
      out.push_back(**v);
    }
  }

  std::size_t position() const { return rle_.position(); }
  ByteView rest() const { return rle_.rest(); }

 private:
  AnyRleDecoder<i128> rle_;
  i128 last_ = 0;
};

template <std::integral T>
Bytes encode_delta_rle(std::span<const T> values) {
  DeltaRleEncoder<T> enc;
  for (T v : values) enc.append(v);
  return enc.finish();
}

template <std::integral T>
ColumnarResult<std::vector<T>> decode_delta_rle(ByteView bytes,
                                                std::size_t max_values = kDefaultMaxColumnValues) {
  return DeltaRleDecoder<T>(bytes).decode_all(max_values);
}

}  // namespace zuvo
