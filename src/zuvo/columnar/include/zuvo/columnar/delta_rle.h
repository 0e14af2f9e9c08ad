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
    if (pending_error_) [[unlikely]] {
      // try_next read this value and found it out of range.
      pending_error_ = false;
      return out_of_range(bad_sum_);
    }
    i128 delta;
    // Most deltas lie inside a run and read cleanly; the rest take the long way.
    if (!rle_.try_next(delta)) [[unlikely]] {
      auto got = rle_.next();
      if (!got) return got.error();
      if (!*got) return std::optional<T>();
      delta = **got;
    }
    i128 sum = add(delta);
    if (!fits(sum)) [[unlikely]]
      return out_of_range(sum);
    return std::optional<T>(static_cast<T>(sum));
  }

  // The next value when it lies inside the current run, reads cleanly and fits: true; otherwise
  // false, and next() tells what comes (starting a run, ending the column, or what is wrong), as
  // it would have without this call. Small enough to be inlined into the loops over op columns.
  bool try_next(T& out) {
    i128 delta;
    if (pending_error_ || !rle_.try_next(delta)) return false;
    const i128 sum = add(delta);
    if (!fits(sum)) [[unlikely]] {
      pending_error_ = true;
      bad_sum_ = sum;
      return false;
    }
    out = static_cast<T>(sum);
    return true;
  }

  // Exactly n values (capped like AnyRleDecoder::decode_n).
  ColumnarResult<std::vector<T>> decode_n(std::size_t n,
                                          std::size_t max_values = kDefaultMaxColumnValues) {
    if (auto ok = check_column_size(n, max_values); !ok) return ok.error();
    std::vector<T> out;
    out.reserve(std::min<std::size_t>(n, 4096));
    while (out.size() < n) {
      auto got = take(n - out.size(), [&](T v) { out.push_back(v); });
      if (!got) return got.error();
      if (*got == 0) {
        return ColumnarError::RleDecode("expected " + std::to_string(n) +
                                        " values but the column holds " +
                                        std::to_string(out.size()));
      }
    }
    return out;
  }

  ColumnarResult<std::vector<T>> decode_all(std::size_t max_values = kDefaultMaxColumnValues) {
    std::vector<T> out;
    for (;;) {
      auto got = take(max_values + 1 - out.size(), [&](T v) { out.push_back(v); });
      if (!got) return got.error();
      if (*got == 0) return out;
      if (out.size() > max_values) {
        return ColumnarError::RleDecode("column holds more than " + std::to_string(max_values) +
                                        " values");
      }
    }
  }

  std::size_t position() const { return rle_.position(); }
  ByteView rest() const { return rle_.rest(); }

 private:
  // Feeds at most `max` values to sink(value); 0 at the clean end of the column.
  template <typename Sink>
  ColumnarResult<std::size_t> take(std::size_t max, Sink&& sink) {
    bool failed = false;
    i128 bad_sum = 0;
    auto got = rle_.take(max, [&](i128 delta, std::size_t count) {
      for (std::size_t i = 0; i < count && !failed; ++i) {
        i128 sum = add(delta);
        if (!fits(sum)) {
          failed = true;
          bad_sum = sum;
          return;
        }
        sink(static_cast<T>(sum));
      }
    });
    if (!got) return got.error();
    if (failed) return out_of_range(bad_sum);
    return *got;
  }

  // Adds a delta to the running sum, saturating at the 128-bit bounds.
  i128 add(i128 delta) {
    i128 sum;
    if (__builtin_add_overflow(last_, delta, &sum)) sum = delta > 0 ? kI128Max : kI128Min;
    last_ = sum;
    return sum;
  }
  static bool fits(i128 sum) {
    return sum >= static_cast<i128>(std::numeric_limits<T>::min()) &&
           sum <= static_cast<i128>(std::numeric_limits<T>::max());
  }
  static ColumnarError out_of_range(i128 sum) {
    return ColumnarError::RleDecode(i128_to_string(sum) + " cannot be safely converted from i128");
  }

  AnyRleDecoder<i128> rle_;
  i128 last_ = 0;
  // A value try_next read but could not narrow, which next() reports.
  bool pending_error_ = false;
  i128 bad_sum_ = 0;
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
