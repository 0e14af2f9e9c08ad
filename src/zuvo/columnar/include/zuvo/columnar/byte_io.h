#pragma once
// Primitive byte forms shared by every column and by the block sections:
//
//   varint        unsigned LEB128, 7 bits per byte, low group first, bit 7 = more follows
//                 (at most 10 bytes for 64 bits, 19 for 128 bits)
//   zigzag        signed n of width w -> (n << 1) ^ (n >> (w - 1)), then a varint
//   SLEB128       signed LEB128; the last byte's bit 6 carries the sign
//   byte string   varint length, then the bytes
//   u64 LE / f64 BE / u8 / bool (0 or 1) / option (0, or 1 then the value)
//
// Writers append to a byte vector. ByteReader reads a non-owning view and checks every length
// against the bytes left; its failures are ColumnarError::Record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zuvo/columnar/error.h"
#include "zuvo/columnar/int128.h"
#include "zuvo/common/bytes.h"

namespace zuvo {

void write_varint(Bytes& out, std::uint64_t v);
void write_varint_u128(Bytes& out, u128 v);
void write_zigzag_i32(Bytes& out, std::int32_t v);
void write_zigzag_i64(Bytes& out, std::int64_t v);
void write_zigzag_i128(Bytes& out, i128 v);
void write_sleb128(Bytes& out, std::int64_t v);
void write_u64_le(Bytes& out, std::uint64_t v);
void write_f64_be(Bytes& out, double v);
void write_bytes(Bytes& out, ByteView bytes);
void write_byte_string(Bytes& out, ByteView bytes);
void write_byte_string(Bytes& out, std::string_view text);

constexpr std::uint64_t zigzag_encode_i64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t zigzag_decode_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}
constexpr u128 zigzag_encode_i128(i128 v) {
  return (static_cast<u128>(v) << 1) ^ static_cast<u128>(v >> 127);
}
constexpr i128 zigzag_decode_i128(u128 v) {
  return static_cast<i128>(v >> 1) ^ -static_cast<i128>(v & 1);
}

// Number of bytes write_varint would use.
std::size_t varint_size(std::uint64_t v);

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  // The bytes not read yet.
  ByteView rest() const { return bytes_.subspan(pos_); }

  // The one-byte cases inline: they are most of what decoders read.
  ColumnarResult<std::uint8_t> read_u8() {
    if (pos_ >= bytes_.size()) [[unlikely]]
      return end_of_input();
    return bytes_[pos_++];
  }
  ColumnarResult<bool> read_bool();
  // The next byte, or the next varint when it takes one or two bytes (most column elements do):
  // true with the bytes consumed, or false with nothing consumed (the reading functions then
  // report what is wrong).
  bool try_read_u8(std::uint8_t& out) {
    if (pos_ >= bytes_.size()) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool try_read_short_varint(std::uint64_t& out) {
    if (pos_ >= bytes_.size()) return false;
    const std::uint8_t b0 = bytes_[pos_];
    if (b0 < 0x80) {
      out = b0;
      pos_ += 1;
      return true;
    }
    if (pos_ + 1 >= bytes_.size() || bytes_[pos_ + 1] >= 0x80) return false;
    out = (b0 & 0x7fu) | (static_cast<std::uint64_t>(bytes_[pos_ + 1]) << 7);
    pos_ += 2;
    return true;
  }
  ColumnarResult<std::uint64_t> read_varint() {
    if (pos_ < bytes_.size() && bytes_[pos_] < 0x80) [[likely]]
      return bytes_[pos_++];
    return read_long_varint();
  }
  ColumnarResult<u128> read_varint_u128();
  // A varint that must fit 32 bits.
  ColumnarResult<std::uint32_t> read_varint_u32();
  ColumnarResult<std::int32_t> read_zigzag_i32();
  ColumnarResult<std::int64_t> read_zigzag_i64();
  ColumnarResult<i128> read_zigzag_i128();
  ColumnarResult<std::int64_t> read_sleb128();
  ColumnarResult<std::int32_t> read_sleb128_i32();
  ColumnarResult<std::uint64_t> read_u64_le();
  ColumnarResult<double> read_f64_be();
  // A view of the next n bytes.
  ColumnarResult<ByteView> read_bytes(std::size_t n);
  ColumnarResult<ByteView> read_byte_string();
  // An option byte: 0 absent, 1 present; anything else is malformed.
  ColumnarResult<bool> read_option_flag();

 private:
  static ColumnarError end_of_input();
  ColumnarResult<std::uint64_t> read_long_varint();

  ByteView bytes_;
  std::size_t pos_ = 0;
};

}  // namespace zuvo
