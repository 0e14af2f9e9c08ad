#pragma once
// BoolRle: alternating run lengths (varints), starting with the number of false values.
//
//   true, true, false  ->  00 02 01        false, false  ->  02        (empty)  ->  nothing
//
// The decoder toggles its value before each run (so the first run is false), skips runs of
// length 0 and rejects a run above 1,000,000,000 ("decode Rle count is too large : " + length).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zuvo/columnar/any_rle.h"
#include "zuvo/columnar/byte_io.h"

namespace zuvo {

class BoolRleEncoder {
 public:
  void append(bool v) { append_n(v, 1); }
  void append_n(bool v, std::uint64_t n);
  Bytes finish();

 private:
  bool value_ = false;
  std::uint64_t count_ = 0;
  Bytes out_;
};

class BoolRleDecoder {
 public:
  explicit BoolRleDecoder(ByteView bytes) : reader_(bytes) {}

  // The next value, nullopt at the end of the bytes.
  ColumnarResult<std::optional<bool>> next();
  // Exactly n values, n at most max_values.
  ColumnarResult<std::vector<bool>> decode_n(std::size_t n,
                                             std::size_t max_values = kDefaultMaxColumnValues);
  ColumnarResult<std::vector<bool>> decode_all(std::size_t max_values = kDefaultMaxColumnValues);

  // Bytes consumed so far (a run is consumed when its length is read).
  std::size_t position() const { return reader_.position(); }
  ByteView rest() const { return reader_.rest(); }

 private:
  ByteReader reader_;
  bool value_ = true;  // toggled before the first run
  std::uint64_t left_ = 0;
};

Bytes encode_bool_rle(const std::vector<bool>& values);

}  // namespace zuvo
