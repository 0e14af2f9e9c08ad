// BoolRle: [false run][true run][false run]... each a varint length; see bool_rle.h.

#include "zuvo/columnar/bool_rle.h"

namespace zuvo {

// Runs alternate between false and true starting with false, so only lengths are written and the
// decoder infers each value. Appending true first therefore writes the zero length of an empty
// false run: true, true, false becomes 00 02 01.
void BoolRleEncoder::append_n(bool v, std::uint64_t n) {
  // Zero copies must not reach the flip below, which would close the open run for a value that
  // never occurs.
  if (n == 0) return;
  if (v != value_) {
    write_varint(out_, count_);
    value_ = v;
    count_ = 0;
  }
  count_ += n;
}

Bytes BoolRleEncoder::finish() {
  // An empty last run is not written, so a column without values is zero bytes, which next() reads
  // as a clean end.
  if (count_ != 0) write_varint(out_, count_);
  value_ = false;
  count_ = 0;
  return std::exchange(out_, Bytes());
}

Bytes encode_bool_rle(const std::vector<bool>& values) {
  BoolRleEncoder enc;
  for (bool v : values) enc.append(v);
  return enc.finish();
}

ColumnarResult<std::optional<bool>> BoolRleDecoder::next() {
  // A loop, since a zero length only flips the value and yields nothing, as the leading 00 of a
  // column that starts with true does.
  while (left_ == 0) {
    if (reader_.at_end()) return std::optional<bool>();
    auto len = reader_.read_varint();
    if (!len) return ColumnarError::RleDecode(len.error().description());
    if (*len > static_cast<std::uint64_t>(kMaxRleCount)) {
      return ColumnarError::RleDecode("decode Rle count is too large : " + std::to_string(*len));
    }
    value_ = !value_;
    left_ = *len;
  }
  --left_;
  return std::optional<bool>(value_);
}

ColumnarResult<std::vector<bool>> BoolRleDecoder::decode_n(std::size_t n, std::size_t max_values) {
  if (auto ok = check_column_size(n, max_values); !ok) return ok.error();
  std::vector<bool> out;
  out.reserve(std::min<std::size_t>(n, 4096));
  while (out.size() < n) {
    auto v = next();
    if (!v) return v.error();
    if (!*v) {
      return ColumnarError::RleDecode("expected " + std::to_string(n) +
                                      " values but the column holds " + std::to_string(out.size()));
    }
    out.push_back(**v);
  }
  return out;
}

ColumnarResult<std::vector<bool>> BoolRleDecoder::decode_all(std::size_t max_values) {
  std::vector<bool> out;
  for (;;) {
    auto v = next();
    if (!v) return v.error();
    if (!*v) return out;
    // Tested only once a further value has been read, so a column of exactly max_values still
    // succeeds.
    if (out.size() == max_values) {
      return ColumnarError::RleDecode("column holds more than " + std::to_string(max_values) +
                                      " values");
    }
    out.push_back(**v);
  }
}

}  // namespace zuvo
