#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "test_util.h"
#include "zuvo/columnar/any_rle.h"
#include "zuvo/columnar/bool_rle.h"
#include "zuvo/columnar/delta_rle.h"

namespace zuvo {
namespace {

using testing::hex;

template <typename T>
Bytes any_rle(std::vector<T> values) {
  return encode_any_rle<T>(values);
}

TEST(AnyRleTest, Fixtures) {
  EXPECT_EQ(any_rle<std::uint32_t>({5, 5, 5}), hex("06 05"));
  EXPECT_EQ(any_rle<std::uint32_t>({1, 2}), hex("03 01 02"));
  EXPECT_EQ(any_rle<std::uint32_t>({}), hex(""));
  // Each transition of the state machine.
  EXPECT_EQ(any_rle<std::uint8_t>({7}), hex("01 07"));              // one pending
  EXPECT_EQ(any_rle<std::uint8_t>({1, 1, 2}), hex("04 01 01 02"));  // run, then pending
  EXPECT_EQ(any_rle<std::uint8_t>({1, 2, 2}), hex("01 01 04 02"));  // literal, then run
  EXPECT_EQ(any_rle<std::uint8_t>({1, 2, 3, 3, 3, 4, 5}), hex("03 01 02 06 03 03 04 05"));
  EXPECT_EQ(any_rle<std::uint32_t>({300, 300}), hex("04 ac 02"));  // varint elements
  EXPECT_EQ(any_rle<std::int32_t>({-1, -1}), hex("04 01"));        // zigzag elements

  // append_n writes what n single appends write.
  for (std::size_t n : {1u, 2u, 5u}) {
    AnyRleEncoder<std::uint8_t> a, b;
    a.append(9);
    b.append(9);
    a.append_n(4, n);
    for (std::size_t i = 0; i < n; ++i) b.append(4);
    a.append(1);
    b.append(1);
    EXPECT_EQ(a.finish(), b.finish()) << n;
  }
}

TEST(AnyRleTest, RejectsBadRuns) {
  struct Case {
    const char* bytes;
    const char* message;
  };
  std::vector<Case> cases = {
      {"00 05", "`Invalid count` during rle decoding"},
      {"82 a8 d6 b9 07 01", "`decode Rle count is too large : 1000000001` during rle decoding"},
      {"81 a8 d6 b9 07", "`decode Rle count is too large : -1000000001` during rle decoding"},
      {"06", "`unexpected end of input` during rle decoding"},        // run without its element
      {"05 01 02", "`unexpected end of input` during rle decoding"},  // literal of 3, two given
  };
  for (const Case& c : cases) {
    auto r = decode_any_rle<std::uint8_t>(hex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A billion repeats from five bytes: refused beyond the caller's cap instead of allocated.
  auto huge = decode_any_rle<std::uint8_t>(hex("80 a8 d6 b9 07 01"), 1000);
  ASSERT_FALSE(huge);
  // Counts read from the input are capped before anything is decoded.
  Bytes billion = hex("80 a8 d6 b9 07 01");
  EXPECT_FALSE(AnyRleDecoder<std::uint8_t>(billion).decode_n(500'000'000));
  EXPECT_FALSE(DeltaRleDecoder<std::int32_t>(billion).decode_n(500'000'000));
  EXPECT_FALSE(BoolRleDecoder(hex("80 a8 d6 b9 07")).decode_n(500'000'000));
  // decode_n needs all n values.
  Bytes three_fives = hex("06 05");
  AnyRleDecoder<std::uint32_t> short_column(three_fives);
  EXPECT_FALSE(short_column.decode_n(4));
  // Out-of-range elements for the column type.
  EXPECT_FALSE(decode_any_rle<std::uint8_t>(hex("02")).has_value());
  EXPECT_FALSE(decode_any_rle<std::uint32_t>(hex("02 80 80 80 80 10")).has_value());
}

TEST(AnyRleTest, DecodeNStopsAfterItsValues) {
  Bytes bytes = any_rle<std::uint32_t>({3, 3, 4});
  bytes.push_back(0xee);  // whatever follows
  AnyRleDecoder<std::uint32_t> dec(bytes);
  auto values = dec.decode_n(3);
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::uint32_t>{3, 3, 4}));
  EXPECT_EQ(dec.rest().size(), 1u);
}

template <typename T>
std::vector<T> random_column(std::mt19937_64& rng, std::vector<T> alphabet) {
  std::vector<T> out;
  std::size_t n = rng() % 200;
  while (out.size() < n) {
    T v = alphabet[rng() % alphabet.size()];
    std::size_t repeat = rng() % 3 == 0 ? 1 + rng() % 20 : 1;
    for (std::size_t i = 0; i < repeat && out.size() < n; ++i) out.push_back(v);
  }
  return out;
}

TEST(RleRoundTripTest, RandomColumns) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 300; ++round) {
    auto u8s = random_column<std::uint8_t>(rng, {0, 1, 2, 255});
    EXPECT_EQ(*decode_any_rle<std::uint8_t>(encode_any_rle<std::uint8_t>(u8s)), u8s);

    auto u64s = random_column<std::uint64_t>(rng, {0, 1, 127, 128, UINT64_MAX});
    EXPECT_EQ(*decode_any_rle<std::uint64_t>(encode_any_rle<std::uint64_t>(u64s)), u64s);

    auto i32s = random_column<std::int32_t>(rng, {0, 1, -1, INT32_MIN, INT32_MAX, 1000});
    EXPECT_EQ(*decode_delta_rle<std::int32_t>(encode_delta_rle<std::int32_t>(i32s)), i32s);

    auto u32s = random_column<std::uint32_t>(rng, {0, 1, 2, 3, UINT32_MAX});
    EXPECT_EQ(*decode_delta_rle<std::uint32_t>(encode_delta_rle<std::uint32_t>(u32s)), u32s);

    auto i64s = random_column<std::int64_t>(rng, {0, -7, INT64_MIN, INT64_MAX});
    EXPECT_EQ(*decode_delta_rle<std::int64_t>(encode_delta_rle<std::int64_t>(i64s)), i64s);

    std::vector<bool> bools;
    for (std::uint8_t b : u8s) bools.push_back(b & 1);
    EXPECT_EQ(*BoolRleDecoder(encode_bool_rle(bools)).decode_all(), bools);
  }
}

TEST(DeltaRleTest, FixturesAndNarrowing) {
  EXPECT_EQ(encode_delta_rle<std::uint32_t>(std::vector<std::uint32_t>{10, 11, 12}),
            hex("01 14 04 02"));
  // Typing: positions 0, 1, 2, ... collapse to one literal and one run.
  std::vector<std::int32_t> typing(100);
  for (int i = 0; i < 100; ++i) typing[i] = i;
  EXPECT_EQ(encode_delta_rle<std::int32_t>(typing), hex("01 00 c6 01 02"));

  // The sum -1 cannot be a u32.
  auto r = decode_delta_rle<std::uint32_t>(hex("01 01"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "`-1 cannot be safely converted from i128` during rle decoding");
  // Sums saturate at the 128-bit bounds instead of wrapping.
  Bytes two_max;
  write_zigzag_i64(two_max, 4);          // a repeat run of 2 ...
  write_zigzag_i128(two_max, kI128Max);  // ... of the largest delta
  auto sat = DeltaRleDecoder<std::int64_t>(two_max).next();
  ASSERT_FALSE(sat);
  EXPECT_EQ(sat.error().description(),
            "170141183460469231731687303715884105727 cannot be safely converted from i128");
}

// Reading a column value by value must give what decoding it whole gives: the same values, or
// the same error. Value by value, elements inside a run are read on a short path (one- and
// two-byte varints) and the rest (run headers, longer or damaged elements, the end) on the long
// one, so the columns mix element sizes, and damaged copies end anywhere. Decoding a DeltaRle
// column whole reads a literal run to its end before reporting a sum out of range, so there only
// the values, and failing at all, must agree.
template <typename Decoder, typename T>
void expect_next_reads_as_decode_all(ByteView bytes, bool same_error) {
  constexpr std::size_t kCap = 512;
  auto all = Decoder(bytes).decode_all(kCap);
  Decoder dec(bytes);
  std::vector<T> got;
  for (;;) {
    auto v = dec.next();
    if (!v) {
      ASSERT_FALSE(all) << testing::to_hex(bytes);
      if (same_error) {
        EXPECT_EQ(v.error(), all.error()) << testing::to_hex(bytes);
      }
      return;
    }
    if (!*v) break;
    got.push_back(**v);
    if (got.size() > kCap) {
      EXPECT_FALSE(all) << testing::to_hex(bytes);
      return;
    }
  }
  ASSERT_TRUE(all) << testing::to_hex(bytes) << ": " << all.error().message();
  EXPECT_EQ(got, *all) << testing::to_hex(bytes);
}

// The block decoder reads op columns with try_next and falls back to next() where it says no:
// that must read exactly what next() alone reads, error included.
template <typename Decoder, typename T>
void expect_try_next_reads_as_next(ByteView bytes) {
  constexpr std::size_t kCap = 512;
  Decoder plain(bytes);
  Decoder quick(bytes);
  for (std::size_t i = 0; i <= kCap; ++i) {
    auto want = plain.next();
    T value{};
    if (quick.try_next(value)) {
      ASSERT_TRUE(want && *want) << testing::to_hex(bytes) << " at " << i;
      EXPECT_EQ(value, **want) << testing::to_hex(bytes) << " at " << i;
      continue;
    }
    auto got = quick.next();
    ASSERT_EQ(bool(got), bool(want)) << testing::to_hex(bytes) << " at " << i;
    if (!got) {
      EXPECT_EQ(got.error(), want.error()) << testing::to_hex(bytes);
      return;
    }
    ASSERT_EQ(*got, *want) << testing::to_hex(bytes) << " at " << i;
    if (!*got) return;
  }
}

void expect_every_decoder_reads_as_decode_all(ByteView bytes) {
  expect_try_next_reads_as_next<AnyRleDecoder<std::uint8_t>, std::uint8_t>(bytes);
  expect_try_next_reads_as_next<AnyRleDecoder<std::uint32_t>, std::uint32_t>(bytes);
  expect_try_next_reads_as_next<DeltaRleDecoder<std::int32_t>, std::int32_t>(bytes);
  expect_try_next_reads_as_next<DeltaRleDecoder<std::uint32_t>, std::uint32_t>(bytes);
  expect_next_reads_as_decode_all<AnyRleDecoder<std::uint8_t>, std::uint8_t>(bytes, true);
  expect_next_reads_as_decode_all<AnyRleDecoder<std::uint32_t>, std::uint32_t>(bytes, true);
  expect_next_reads_as_decode_all<AnyRleDecoder<std::int32_t>, std::int32_t>(bytes, true);
  expect_next_reads_as_decode_all<AnyRleDecoder<std::uint64_t>, std::uint64_t>(bytes, true);
  expect_next_reads_as_decode_all<AnyRleDecoder<i128>, i128>(bytes, true);
  expect_next_reads_as_decode_all<DeltaRleDecoder<std::int32_t>, std::int32_t>(bytes, false);
  expect_next_reads_as_decode_all<DeltaRleDecoder<std::uint32_t>, std::uint32_t>(bytes, false);
  expect_next_reads_as_decode_all<DeltaRleDecoder<std::int64_t>, std::int64_t>(bytes, false);
}

TEST(RleNextTest, ReadsAsDecodeAll) {
  std::mt19937_64 rng(7);
  // One-, two- and three-byte varints, zigzag signs, and values past 32 bits.
  const std::vector<std::int64_t> alphabet = {
      0,        1, -1, 63, -64, 64, 8191, -8192, 8192, -8193, 100000, -1 << 20, INT64_C(1) << 33,
      INT32_MAX};
  for (int round = 0; round < 400; ++round) {
    auto values = random_column<std::int64_t>(rng, alphabet);
    std::vector<std::uint32_t> unsigned_values;
    for (std::int64_t v : values) unsigned_values.push_back(static_cast<std::uint32_t>(v));
    std::vector<Bytes> columns = {encode_any_rle<std::int64_t>(values),
                                  encode_delta_rle<std::int64_t>(values),
                                  encode_any_rle<std::uint32_t>(unsigned_values)};
    for (Bytes& bytes : columns) {
      expect_every_decoder_reads_as_decode_all(bytes);
      if (bytes.empty()) continue;
      // Damaged: a byte changed, then cut anywhere.
      bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      bytes.resize(rng() % (bytes.size() + 1));
      expect_every_decoder_reads_as_decode_all(bytes);
    }
  }
}

TEST(BoolRleTest, FixturesAndLimits) {
  EXPECT_EQ(encode_bool_rle({true, true, false}), hex("00 02 01"));
  EXPECT_EQ(encode_bool_rle({false, false}), hex("02"));
  EXPECT_EQ(encode_bool_rle({}), hex(""));
  EXPECT_EQ(encode_bool_rle({true}), hex("00 01"));
  // Zero-length runs are skipped: 00 00 02 is two false values.
  EXPECT_EQ(*BoolRleDecoder(hex("00 00 02")).decode_all(), (std::vector<bool>{false, false}));
  auto big = BoolRleDecoder(hex("81 94 eb dc 03")).decode_all();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().description(), "decode Rle count is too large : 1000000001");
  EXPECT_FALSE(BoolRleDecoder(hex("80")).decode_all());
  EXPECT_FALSE(BoolRleDecoder(hex("02")).decode_n(3));
}

}  // namespace
}  // namespace zuvo
