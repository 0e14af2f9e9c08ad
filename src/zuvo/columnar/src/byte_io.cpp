// Primitive byte forms; the format is drawn in byte_io.h.

#include "zuvo/columnar/byte_io.h"

#include <bit>
#include <cstring>

namespace zuvo {

// Digits come out lowest first, with the sign pushed last, and the reversed copy puts them in
// reading order. Zero is handled apart because the loop would give it no digits.
std::string i128_to_string(i128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  // Work on the magnitude as unsigned so that the minimum value negates safely.
  u128 m = negative ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v);
  std::string digits;
  while (m != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

// Seven bits a byte, lowest group first, with the top bit set on every byte but the last. The cast
// keeps just the low byte of v | 0x80: 300 gives AC, then 300 >> 7 = 2 gives 02.
void write_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void write_varint_u128(Bytes& out, u128 v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Must agree with write_varint byte for byte. It starts at 1 because zero still takes a byte: 127
// needs 1, 128 needs 2.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void write_zigzag_i32(Bytes& out, std::int32_t v) { write_zigzag_i64(out, v); }
void write_zigzag_i64(Bytes& out, std::int64_t v) { write_varint(out, zigzag_encode_i64(v)); }
void write_zigzag_i128(Bytes& out, i128 v) { write_varint_u128(out, zigzag_encode_i128(v)); }

// Signed varint without zigzag: the reader extends the sign from bit 6 of the last byte, so that
// bit has to match the sign of the value.
void write_sleb128(Bytes& out, std::int64_t v) {
  for (;;) {
    auto byte = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;  // arithmetic
    // Stopping needs both the rest to be pure sign and bit 6 to agree with it. 64 leaves v == 0
    // after the byte 40, but bit 6 is set and would read back as -64, so it goes out as C0 00; -1
    // is just 7F.
    bool done = (v == 0 && (byte & 0x40) == 0) || (v == -1 && (byte & 0x40) != 0);
    if (done) {
      out.push_back(byte);
      return;
    }
    out.push_back(byte | 0x80);
  }
}

void write_u64_le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Highest byte first, unlike write_u64_le. Copying the bit pattern keeps NaN payloads and the sign
// of zero.
void write_f64_be(Bytes& out, double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void write_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void write_byte_string(Bytes& out, ByteView bytes) {
  write_varint(out, bytes.size());
  write_bytes(out, bytes);
}

void write_byte_string(Bytes& out, std::string_view text) {
  write_byte_string(out, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

ColumnarError eof() { return ColumnarError::Record("unexpected end of input"); }

}  // namespace

ColumnarError ByteReader::end_of_input() { return eof(); }

ColumnarResult<bool> ByteReader::read_bool() {
  if (pos_ >= bytes_.size()) return eof();
  std::uint8_t b = bytes_[pos_];
  // Checked before pos_ moves, so a bad byte is left unread; read_option_flag does the same with
  // its own message.
  if (b > 1) return ColumnarError::Record("invalid bool byte " + std::to_string(b));
  ++pos_;
  return b == 1;
}

ColumnarResult<bool> ByteReader::read_option_flag() {
  if (pos_ >= bytes_.size()) return eof();
  std::uint8_t b = bytes_[pos_];
  if (b > 1) return ColumnarError::Record("invalid option tag " + std::to_string(b));
  ++pos_;
  return b == 1;
}

// Reads through the local p and stores pos_ only on success, so a truncated or overlong varint
// leaves the reader where it was.
ColumnarResult<std::uint64_t> ByteReader::read_long_varint() {
  std::uint64_t v = 0;
  std::size_t p = pos_;
  for (int shift = 0; shift <= 63; shift += 7) {
    if (p >= bytes_.size()) return eof();
    std::uint8_t b = bytes_[p++];
    // Nine bytes carry 63 bits, so the tenth can supply just bit 63. Any value above 1 has excess
    // bits or the continuation bit set, and both are refused here.
    if (shift == 63 && b > 1) return ColumnarError::Record("varint overflows 64 bits");
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      pos_ = p;
      return v;
    }
  }
  return ColumnarError::Record("varint overflows 64 bits");
}

ColumnarResult<u128> ByteReader::read_varint_u128() {
  u128 v = 0;
  std::size_t p = pos_;
  for (int shift = 0; shift <= 126; shift += 7) {
    if (p >= bytes_.size()) return eof();
    std::uint8_t b = bytes_[p++];
    // Eighteen bytes carry 126 bits, leaving two for the nineteenth, hence at most 3.
    if (shift == 126 && b > 3) return ColumnarError::Record("varint overflows 128 bits");
    v |= static_cast<u128>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      pos_ = p;
      return v;
    }
  }
  return ColumnarError::Record("varint overflows 128 bits");
}

ColumnarResult<std::uint32_t> ByteReader::read_varint_u32() {
  std::size_t start = pos_;
  auto v = read_varint();
  if (!v) return v.error();
  if (*v > UINT32_MAX) {
    // read_varint has already moved past the value, so the position is put back to keep a failed
    // read from consuming input.
    pos_ = start;
    return ColumnarError::Record("varint " + std::to_string(*v) + " overflows 32 bits");
  }
  return static_cast<std::uint32_t>(*v);
}

ColumnarResult<std::int64_t> ByteReader::read_zigzag_i64() {
  auto v = read_varint();
  if (!v) return v.error();
  return zigzag_decode_i64(*v);
}

ColumnarResult<std::int32_t> ByteReader::read_zigzag_i32() {
  std::size_t start = pos_;
  auto v = read_varint();
  if (!v) return v.error();
  // The test is made on the raw zigzag form, whose 32-bit range maps exactly onto int32:
  // 4294967295 decodes to -2147483648, the largest raw value that still fits.
  if (*v > UINT32_MAX) {
    pos_ = start;
    return ColumnarError::Record("zigzag value overflows 32 bits");
  }
  return static_cast<std::int32_t>(zigzag_decode_i64(*v));
}

ColumnarResult<i128> ByteReader::read_zigzag_i128() {
  auto v = read_varint_u128();
  if (!v) return v.error();
  return zigzag_decode_i128(*v);
}

// Inverse of write_sleb128. Like the varint readers it advances a local position and commits it
// only on success.
ColumnarResult<std::int64_t> ByteReader::read_sleb128() {
  std::uint64_t v = 0;
  std::size_t p = pos_;
  for (int shift = 0; shift <= 63; shift += 7) {
    if (p >= bytes_.size()) return eof();
    std::uint8_t b = bytes_[p++];
    if (shift == 63) {
      // Only the sign may remain: all zero or all one bits, and no continuation.
      if (b != 0x00 && b != 0x7f) return ColumnarError::Record("sleb128 overflows 64 bits");
      // b is 00 or 7F here, so its low bit is the sign and fills bit 63, the last one still open.
      v |= static_cast<std::uint64_t>(b & 1) << 63;
      pos_ = p;
      return static_cast<std::int64_t>(v);
    }
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      // A short negative value needs ones above its last group: the single byte 7F sets bits 0 to
      // 6, and filling from bit 7 upward makes it -1.
      if ((b & 0x40) != 0 && shift + 7 < 64) v |= ~std::uint64_t{0} << (shift + 7);
      pos_ = p;
      return static_cast<std::int64_t>(v);
    }
  }
  return ColumnarError::Record("sleb128 overflows 64 bits");
}

ColumnarResult<std::int32_t> ByteReader::read_sleb128_i32() {
  std::size_t start = pos_;
  auto v = read_sleb128();
  if (!v) return v.error();
  if (*v < INT32_MIN || *v > INT32_MAX) {
    pos_ = start;
    return ColumnarError::Record("sleb128 value overflows 32 bits");
  }
  return static_cast<std::int32_t>(*v);
}

ColumnarResult<std::uint64_t> ByteReader::read_u64_le() {
  if (remaining() < 8) return eof();
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return v;
}

ColumnarResult<double> ByteReader::read_f64_be() {
  if (remaining() < 8) return eof();
  std::uint64_t bits = 0;
  // Shifting the earlier bytes up as each new one arrives rebuilds the order write_f64_be wrote.
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes_[pos_ + i];
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

// The result is a view into the reader's input, not a copy, so it is valid only as long as those
// bytes are. Comparing n with remaining() avoids a sum pos_ + n that could wrap.
ColumnarResult<ByteView> ByteReader::read_bytes(std::size_t n) {
  if (n > remaining()) {
    return ColumnarError::Record("length " + std::to_string(n) + " exceeds the " +
                                 std::to_string(remaining()) + " bytes left");
  }
  ByteView out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

ColumnarResult<ByteView> ByteReader::read_byte_string() {
  std::size_t start = pos_;
  auto len = read_varint();
  if (!len) return len.error();
  // read_bytes would reject this length too, but it would leave pos_ behind the length prefix.
  // Testing here lets the whole read be undone, and compares the full 64-bit length before it is
  // narrowed to size_t.
  if (*len > remaining()) {
    auto error = ColumnarError::Record("length " + std::to_string(*len) + " exceeds the " +
                                       std::to_string(remaining()) + " bytes left");
    pos_ = start;
    return error;
  }
  return read_bytes(static_cast<std::size_t>(*len));
}

}  // namespace zuvo
