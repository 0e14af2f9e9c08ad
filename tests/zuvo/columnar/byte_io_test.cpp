/*
 * Pins the byte-level forms the column encodings are built on, and the text and conversion of the
 * errors they report. Most number tests write a value, compare the bytes with a fixed fixture and
 * read them back, so a writer and reader that are wrong in the same way still fail. Malformed
 * input goes through the reader alone and must come back as an error. The tests share no state and
 * can run in any order.
 */
#include "zuvo/columnar/byte_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"

namespace zuvo {
namespace {

using testing::hex;

TEST(ByteIoTest, VarintAndZigzagFixtures) {
  struct Case {
    std::uint64_t value;
    const char* bytes;
  };
  // Seven bits go in each byte, lowest group first, and the top bit says another byte follows. 200
  // is 1 * 128 + 72, so it becomes 72 with the top bit set (c8), then 01. UINT64_MAX fills nine
  // groups with 63 bits and leaves one bit for a tenth byte.
  for (const Case& c : std::vector<Case>{{0, "00"},
                                         {127, "7f"},
                                         {128, "80 01"},
                                         {200, "c8 01"},
                                         {UINT64_MAX, "ff ff ff ff ff ff ff ff ff 01"}}) {
    Bytes out;
    write_varint(out, c.value);
    EXPECT_EQ(out, hex(c.bytes)) << c.value;
    // The predicted size must match what the writer really produces, or a caller that computes
    // lengths ahead would be off.
    EXPECT_EQ(varint_size(c.value), out.size());
    ByteReader r(out);
    EXPECT_EQ(*r.read_varint(), c.value);
    EXPECT_TRUE(r.at_end());
  }
  struct ZCase {
    std::int64_t value;
    const char* bytes;
  };
  // Zigzag interleaves the signs so that small negative numbers stay short: 0, -1, 1, -2 map to 0,
  // 1, 2, 3. 7 maps to 14 (0e), and INT64_MIN to the largest unsigned value, hence the same ten
  // bytes as UINT64_MAX above.
  for (const ZCase& c : std::vector<ZCase>{{0, "00"},
                                           {-1, "01"},
                                           {1, "02"},
                                           {-2, "03"},
                                           {7, "0e"},
                                           {INT64_MIN, "ff ff ff ff ff ff ff ff ff 01"}}) {
    Bytes out;
    write_zigzag_i64(out, c.value);
    EXPECT_EQ(out, hex(c.bytes)) << c.value;
    ByteReader r(out);
    EXPECT_EQ(*r.read_zigzag_i64(), c.value);
  }
  // 128-bit extremes take 19 bytes.
  for (i128 v : {kI128Max, kI128Min, i128{0}, i128{-5}}) {
    Bytes out;
    write_zigzag_i128(out, v);
    EXPECT_LE(out.size(), 19u);
    ByteReader r(out);
    EXPECT_TRUE(*r.read_zigzag_i128() == v);
  }
  // The minimum has no positive counterpart in 128 signed bits, so printing it by negating first
  // would overflow.
  EXPECT_EQ(i128_to_string(kI128Min), "-170141183460469231731687303715884105728");
  EXPECT_EQ(i128_to_string(kI128Max), "170141183460469231731687303715884105727");
}

TEST(ByteIoTest, Sleb128RoundTripsAndBounds) {
  struct Case {
    std::int64_t value;
    const char* bytes;
  };
  // Bit 6 of the last byte is the sign. 63 fits in one byte, but 64 is 0x40, which alone would
  // read as -64, so a 00 byte follows to keep it positive. In the same way -65 needs a closing 7f.
  for (const Case& c : std::vector<Case>{{0, "00"},
                                         {-1, "7f"},
                                         {63, "3f"},
                                         {64, "c0 00"},
                                         {-64, "40"},
                                         {-65, "bf 7f"},
                                         {INT64_MAX, "ff ff ff ff ff ff ff ff ff 00"},
                                         {INT64_MIN, "80 80 80 80 80 80 80 80 80 7f"}}) {
    Bytes out;
    write_sleb128(out, c.value);
    EXPECT_EQ(out, hex(c.bytes)) << c.value;
    ByteReader r(out);
    auto back = r.read_sleb128();
    // The assertion stops the test before the dereference below can touch a failed result.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.value);
  }
  Bytes two_pow_31 = hex("80 80 80 80 08");  // does not fit 32 bits
  ByteReader big(two_pow_31);
  EXPECT_FALSE(big.read_sleb128_i32());
  // The bytes form a valid longer number and fail only on its range, yet the position must be back
  // at the start: a failed read consumes nothing.
  EXPECT_EQ(big.position(), 0u);
}

TEST(ByteIoTest, RejectsTruncatedAndOverlongInput) {
  // Nine varint bytes carry 63 bits, so a tenth may add only one: 02 there is too large, and an
  // eleventh byte is refused. For 32 bits, 10 in the fifth byte means 2^32, one past the maximum.
  // The signed case ends with a clear sign bit and so stands for 2^64 - 1, beyond int64. Byte
  // string lengths must not exceed what is left, even when huge, and flags accept just 0 and 1.
  std::vector<std::pair<const char*, std::function<bool(ByteReader&)>>> cases = {
      {"", [](ByteReader& r) { return bool(r.read_varint()); }},
      {"80", [](ByteReader& r) { return bool(r.read_varint()); }},
      {"ff ff ff ff ff ff ff ff ff 02", [](ByteReader& r) { return bool(r.read_varint()); }},
      {"ff ff ff ff ff ff ff ff ff 81 00", [](ByteReader& r) { return bool(r.read_varint()); }},
      {"80 80 80 80 10", [](ByteReader& r) { return bool(r.read_varint_u32()); }},
      {"ff ff ff ff ff ff ff ff ff 01", [](ByteReader& r) { return bool(r.read_sleb128()); }},
      {"01 02 03", [](ByteReader& r) { return bool(r.read_u64_le()); }},
      {"05 01 02", [](ByteReader& r) { return bool(r.read_byte_string()); }},
      {"ff ff ff ff ff ff ff ff ff 01", [](ByteReader& r) { return bool(r.read_byte_string()); }},
      {"02", [](ByteReader& r) { return bool(r.read_bool()); }},
      {"02", [](ByteReader& r) { return bool(r.read_option_flag()); }},
  };
  for (auto& [bytes, read] : cases) {
    // Kept in a named variable so the bytes outlive the reader that walks over them.
    Bytes b = hex(bytes);
    ByteReader r(b);
    EXPECT_FALSE(read(r)) << bytes;
  }
  // Length 2, two payload bytes, then one byte that is not part of the string and must stay
  // unread.
  Bytes input = hex("02 61 62 ff");
  ByteReader ok(input);
  auto s = ok.read_byte_string();
  ASSERT_TRUE(s);
  EXPECT_EQ(Bytes(s->begin(), s->end()), hex("61 62"));
  EXPECT_EQ(ok.remaining(), 1u);
}

TEST(ByteIoTest, FixedWidthForms) {
  Bytes out;
  write_u64_le(out, 0x0102030405060708ULL);
  write_f64_be(out, 1.0);
  // The integer is little-endian but the double big-endian, so 1.0 starts with its sign and
  // exponent bytes, 3f f0. Swapping either order breaks the stored form.
  EXPECT_EQ(out, hex("08 07 06 05 04 03 02 01 3f f0 00 00 00 00 00 00"));
  ByteReader r(out);
  EXPECT_EQ(*r.read_u64_le(), 0x0102030405060708ULL);
  EXPECT_EQ(*r.read_f64_be(), 1.0);
}

TEST(ColumnarErrorTest, MessagesAndConversion) {
  struct Case {
    ColumnarError error;
    const char* message;
    ZuvoError::Kind zuvo_kind;
  };
  // The kind does not simply follow the name: the rle encoding error and the overflow also convert
  // to DecodeError, while the columnar encoding error becomes Unknown.
  std::vector<Case> cases = {
      {ColumnarError::Record("bad"), "record reader error: bad", ZuvoError::Kind::Unknown},
      {ColumnarError::ColumnarEncode("x"), "`x` during columnar encoding",
       ZuvoError::Kind::Unknown},
      {ColumnarError::ColumnarDecode("x"), "`x` during columnar decoding",
       ZuvoError::Kind::DecodeError},
      {ColumnarError::RleEncode("x"), "`x` during rle encoding", ZuvoError::Kind::DecodeError},
      {ColumnarError::RleDecode("Invalid count"), "`Invalid count` during rle decoding",
       ZuvoError::Kind::DecodeError},
      {ColumnarError::InvalidStrategy(9), "invalid strategy code `9`", ZuvoError::Kind::Unknown},
      {ColumnarError::Io("closed"), "io error: closed", ZuvoError::Kind::Unknown},
      {ColumnarError::Overflow(), "overflow error", ZuvoError::Kind::DecodeError},
      {ColumnarError::Unknown(), "unknown data store error", ZuvoError::Kind::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    ZuvoError z = c.error.to_zuvo_error();
    EXPECT_EQ(z.kind(), c.zuvo_kind);
    // Only decode errors gain the prefix; the others carry their message over unchanged.
    if (c.zuvo_kind == ZuvoError::Kind::DecodeError) {
      EXPECT_EQ(z.text(), std::string("Failed to decode Columnar: ") + c.message);
    } else {
      EXPECT_EQ(z.text(), c.message);
    }
  }
}

}  // namespace
}  // namespace zuvo
