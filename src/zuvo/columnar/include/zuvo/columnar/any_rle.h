#pragma once
// AnyRle: run-length coding of arbitrary values.
//
//   run := count (zigzag varint, 64-bit)
//          count > 0: one element standing for `count` equal elements  (repeat run)
//          count < 0: -count elements written out                     (literal run)
//   column := run*            (the column ends when the bytes end between runs)
//
// Elements in their plain form: u8 as one raw byte, unsigned integers as varints, signed
// integers (and the 128-bit deltas of DeltaRle) as zigzag varints.
//
// Decoding rejects a count of 0 ("Invalid count") and |count| > 1,000,000,000 ("decode Rle count
// is too large : " + count).

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zuvo/columnar/byte_io.h"

namespace zuvo {

inline constexpr std::int64_t kMaxRleCount = 1'000'000'000;
// Default cap on the values one decode call materialises: a few bytes can announce a billion
// repeats, so callers that read "until the end" say how many values they are prepared to hold.
inline constexpr std::size_t kDefaultMaxColumnValues = std::size_t{1} << 24;

// Refuses a decode of n values beyond the cap before anything is allocated for them.
inline ColumnarResult<void> check_column_size(std::size_t n, std::size_t max_values) {
  if (n > max_values) {
    return ColumnarError::RleDecode("a column of " + std::to_string(n) +
                                    " values exceeds the limit of " + std::to_string(max_values));
  }
  return {};
}

// Plain form of one column element.
template <typename T>
struct RleElement;

// Each element type also has try_read: the element when it is short and well formed, true; or
// false with nothing consumed, for read to report.
template <>
struct RleElement<std::uint8_t> {
  static void write(Bytes& out, std::uint8_t v) { out.push_back(v); }
  static ColumnarResult<std::uint8_t> read(ByteReader& r) { return r.read_u8(); }
  static bool try_read(ByteReader& r, std::uint8_t& out) { return r.try_read_u8(out); }
};

template <typename T>
requires(std::unsigned_integral<T> && !std::same_as<T, std::uint8_t> &&
         !std::same_as<T, bool>) struct RleElement<T> {
  static void write(Bytes& out, T v) { write_varint(out, v); }
  static ColumnarResult<T> read(ByteReader& r) {
    auto v = r.read_varint();
    if (!v) return v.error();
    if (*v > std::numeric_limits<T>::max()) {
      return ColumnarError::Record("varint " + std::to_string(*v) + " out of range");
    }
    return static_cast<T>(*v);
  }
  static bool try_read(ByteReader& r, T& out) {
    ByteReader ahead = r;
    std::uint64_t v = 0;
    if (!ahead.try_read_short_varint(v) || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    r = ahead;
    return true;
  }
};

template <typename T>
requires(std::signed_integral<T>) struct RleElement<T> {
  static void write(Bytes& out, T v) { write_zigzag_i64(out, v); }
  static ColumnarResult<T> read(ByteReader& r) {
    auto v = r.read_zigzag_i64();
    if (!v) return v.error();
    if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
      return ColumnarError::Record("zigzag value " + std::to_string(*v) + " out of range");
    }
    return static_cast<T>(*v);
  }
  static bool try_read(ByteReader& r, T& out) {
    ByteReader ahead = r;
    std::uint64_t v = 0;
    if (!ahead.try_read_short_varint(v)) return false;
    const std::int64_t z = zigzag_decode_i64(v);
    if (z < std::numeric_limits<T>::min() || z > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(z);
    r = ahead;
    return true;
  }
};

template <>
struct RleElement<i128> {
  static void write(Bytes& out, i128 v) { write_zigzag_i128(out, v); }
  static ColumnarResult<i128> read(ByteReader& r) { return r.read_zigzag_i128(); }
  static bool try_read(ByteReader& r, i128& out) {
    std::uint64_t v = 0;
    if (!r.try_read_short_varint(v)) return false;
    out = zigzag_decode_i128(static_cast<u128>(v));
    return true;
  }
};

template <typename T>
class AnyRleEncoder {
 public:
  void append(const T& v) {
    switch (state_) {
      case State::Empty:
        pending_ = v;
        state_ = State::Pending;
        break;
      case State::Pending:
        if (pending_ == v) {
          run_len_ = 2;
          state_ = State::Run;
        } else {
          literal_.push_back(std::move(pending_));
          pending_ = v;
          state_ = State::Literal;
        }
        break;
      case State::Run:
        if (pending_ == v) {
          ++run_len_;
        } else {
          write_run();
          pending_ = v;
          state_ = State::Pending;
        }
        break;
      case State::Literal:
        if (pending_ == v) {
          write_literal();
          run_len_ = 2;
          state_ = State::Run;
        } else {
          literal_.push_back(std::move(pending_));
          pending_ = v;
        }
        break;
    }
  }

  // Appends `n` copies of `v`; the bytes equal n single appends.
  void append_n(const T& v, std::size_t n) {
    if (n == 0) return;
    append(v);
    if (n == 1) return;
    append(v);  // now a run of v (length 2) in every case
    run_len_ += static_cast<std::int64_t>(n - 2);
  }

  // Writes what is still pending and returns the column's bytes; the encoder is then empty.
  Bytes finish() {
    switch (state_) {
      case State::Empty:
        break;
      case State::Pending:
        write_zigzag_i64(out_, -1);
        RleElement<T>::write(out_, pending_);
        break;
      case State::Run:
        write_run();
        break;
      case State::Literal:
        literal_.push_back(std::move(pending_));
        write_literal();
        break;
    }
    state_ = State::Empty;
    return std::exchange(out_, Bytes());
  }

 private:
  enum class State : std::uint8_t { Empty, Pending, Run, Literal };

  void write_run() {
    write_zigzag_i64(out_, run_len_);
    RleElement<T>::write(out_, pending_);
  }
  void write_literal() {
    write_zigzag_i64(out_, -static_cast<std::int64_t>(literal_.size()));
    for (const T& e : literal_) RleElement<T>::write(out_, e);
    literal_.clear();
  }

  State state_ = State::Empty;
  T pending_{};
  std::int64_t run_len_ = 0;
  std::vector<T> literal_;
  Bytes out_;
};

template <typename T>
class AnyRleDecoder {
 public:
  explicit AnyRleDecoder(ByteView bytes) : reader_(bytes) {}

  // Feeds at most `max` (> 0) values to sink(value, count), a repeat run as one call; returns how
  // many were fed, 0 when the column ended cleanly between runs.
  template <typename Sink>
  ColumnarResult<std::size_t> take(std::size_t max, Sink&& sink) {
    if (left_ == 0) {
      if (reader_.at_end()) return std::size_t{0};
      if (auto started = start_run(); !started) return started.error();
    }
    // left_ > 0 here, so the comparison is between sizes.
    std::size_t k = static_cast<std::size_t>(left_) < max ? static_cast<std::size_t>(left_) : max;
    if (!literal_) {
      sink(value_, k);
    } else {
      for (std::size_t i = 0; i < k; ++i) {
        auto v = RleElement<T>::read(reader_);
        if (!v) return rle_error(v.error().description());
        sink(*v, std::size_t{1});
      }
    }
    left_ -= static_cast<std::int64_t>(k);
    return k;
  }

  // The next value, nullopt when the column ended cleanly between runs.
  ColumnarResult<std::optional<T>> next() {
    T v;
    if (try_next(v)) [[likely]]
      return std::optional<T>(std::move(v));
    return next_slow();
  }

  // The next value when it lies inside the current run and reads cleanly: true; otherwise false
  // with nothing consumed, and next() takes it (starting a run, ending the column, or reporting
  // what is wrong). Kept small so that it is inlined into the loops that read columns.
  bool try_next(T& out) {
    if (left_ <= 0) return false;
    // Inside a repeat run nothing is read: the usual case for the long runs of op columns.
    if (!literal_) {
      out = value_;
    } else if (!RleElement<T>::try_read(reader_, out)) {
      return false;
    }
    --left_;
    return true;
  }

  // Exactly n values; fewer is an error. n usually comes from the input too, so it is capped.
  ColumnarResult<std::vector<T>> decode_n(std::size_t n,
                                          std::size_t max_values = kDefaultMaxColumnValues) {
    if (auto ok = check_column_size(n, max_values); !ok) return ok.error();
    std::vector<T> out;
    out.reserve(std::min<std::size_t>(n, 4096));
    while (out.size() < n) {
      auto got = take(n - out.size(),
                      [&](const T& v, std::size_t count) { out.insert(out.end(), count, v); });
      if (!got) return got.error();
      if (*got == 0) {
        return rle_error("expected " + std::to_string(n) + " values but the column holds " +
                         std::to_string(out.size()));
      }
    }
    return out;
  }

  // Every value up to the end of the bytes, at most max_values of them.
  ColumnarResult<std::vector<T>> decode_all(std::size_t max_values = kDefaultMaxColumnValues) {
    std::vector<T> out;
    for (;;) {
      // One more than the cap may be taken, to tell "exactly full" from "too many".
      auto got = take(max_values + 1 - out.size(),
                      [&](const T& v, std::size_t count) { out.insert(out.end(), count, v); });
      if (!got) return got.error();
      if (*got == 0) return out;
      if (out.size() > max_values) {
        return rle_error("column holds more than " + std::to_string(max_values) + " values");
      }
    }
  }

  // Bytes consumed so far; a run cut short by decode_n stops where its last value was read.
  std::size_t position() const { return reader_.position(); }
  ByteView rest() const { return reader_.rest(); }

 private:
  static ColumnarError rle_error(std::string d) { return ColumnarError::RleDecode(std::move(d)); }

  [[gnu::noinline]] ColumnarResult<std::optional<T>> next_slow() {
    // Op columns change runs often: a run whose header (and value) are short and well formed is
    // started here; anything else is left to take().
    if (left_ == 0 && try_start_run()) {
      T v;
      if (try_next(v)) return std::optional<T>(std::move(v));
    }
    std::optional<T> out;
    auto got = take(1, [&](const T& v, std::size_t) { out = v; });
    if (!got) return got.error();
    return out;
  }

  // start_run() for a run it would start without complaint, when the count is a short varint
  // and a repeated value reads on its short path: true; otherwise false with nothing consumed.
  bool try_start_run() {
    ByteReader ahead = reader_;
    std::uint64_t raw = 0;
    if (!ahead.try_read_short_varint(raw)) return false;
    // At most two bytes: far inside the count limit.
    const std::int64_t c = zigzag_decode_i64(raw);
    if (c == 0) return false;
    if (c > 0) {
      T v;
      if (!RleElement<T>::try_read(ahead, v)) return false;
      value_ = std::move(v);
      literal_ = false;
      left_ = c;
    } else {
      literal_ = true;
      left_ = -c;
    }
    reader_ = ahead;
    return true;
  }
  ColumnarResult<std::monostate> start_run() {
    auto count = reader_.read_zigzag_i64();
    if (!count) return rle_error(count.error().description());
    std::int64_t c = *count;
    if (c == 0) return rle_error("Invalid count");
    if (c > kMaxRleCount || c < -kMaxRleCount) {
      return rle_error("decode Rle count is too large : " + std::to_string(c));
    }
    if (c > 0) {
      auto v = RleElement<T>::read(reader_);
      if (!v) return rle_error(v.error().description());
      value_ = std::move(*v);
      literal_ = false;
      left_ = c;
    } else {
      literal_ = true;
      left_ = -c;
    }
    return std::monostate{};
  }

  ByteReader reader_;
  T value_{};
  std::int64_t left_ = 0;
  bool literal_ = false;
};

template <typename T>
Bytes encode_any_rle(std::span<const T> values) {
  AnyRleEncoder<T> enc;
  for (const T& v : values) enc.append(v);
  return enc.finish();
}

template <typename T>
ColumnarResult<std::vector<T>> decode_any_rle(ByteView bytes,
                                              std::size_t max_values = kDefaultMaxColumnValues) {
  return AnyRleDecoder<T>(bytes).decode_all(max_values);
}

}  // namespace zuvo
