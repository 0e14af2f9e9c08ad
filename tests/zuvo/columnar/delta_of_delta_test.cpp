/*
 * Checks the delta-of-delta encoding: exact bytes, round trips, overflow while encoding and
 * rejection of malformed input. A sequence holds an option tag, the zigzag first value if there is
 * one, a byte B with the number of bits used in the last byte, and then a bit stream with one code
 * per further value. The number of values is not stored, so the decoder must be told how many to
 * read. That count also lets it find where one sequence ends and the next begins.
 */
#include "zuvo/columnar/delta_of_delta.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "test_util.h"

namespace zuvo {
namespace {

using testing::hex;

// Dereferences the result unchecked, so it is meant for sequences whose differences fit 64 bits.
Bytes dod(std::vector<std::int64_t> values) { return *encode_delta_of_delta<std::int64_t>(values); }

TEST(DeltaOfDeltaTest, Fixtures) {
  // First value 1 is 02 in zigzag. The first delta, 1, is coded as prefix 10 plus seven bits
  // holding 1 + 63 = 64; the second difference, 0, is a single 0 bit. That makes ten bits, a0 00,
  // of which two lie in the last byte, so B is 2.
  EXPECT_EQ(dod({1, 2, 3}), hex("01 02 02 a0 00"));
  // With a single value there are no codes, so B is 0 and no bit stream follows.
  EXPECT_EQ(dod({7}), hex("01 0e 00"));
  EXPECT_EQ(dod({}), hex("00 00"));
  // Constant steps cost one bit each: 8 zero bits fill one byte exactly (B = 8).
  EXPECT_EQ(dod({0, 0, 0, 0, 0, 0, 0, 0, 0}), hex("01 00 08 00"));
  // One code of each width: dod 100 -> 110 + 9 bits (355).
  EXPECT_EQ(dod({0, 100}), hex("01 00 04 d6 30"));
}

TEST(DeltaOfDeltaTest, RoundTripsEveryCodeWidthAndExtremes) {
  std::mt19937_64 rng(7);
  // The steps sit on both sides of the limits where a code grows wider. A step that follows a zero
  // step makes the second difference equal to the step itself; a repeated step makes it zero.
  std::vector<std::int64_t> magnitudes = {
      0, 1, 63, 64, 65, 255, 256, 257, 2047, 2048, 2049, 1048575, 1048576, 1048577, 1LL << 40};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::int64_t> values;
    std::int64_t v = static_cast<std::int64_t>(rng() % 1000000) - 500000;
    // Ranges from 0 to 99, so empty and one-value sequences can occur too.
    std::size_t n = rng() % 100;
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t step = magnitudes[rng() % magnitudes.size()];
      v += (rng() & 1) ? step : -step;
      values.push_back(v);
    }
    Bytes bytes = dod(values);
    auto back = decode_delta_of_delta<std::int64_t>(bytes, values.size());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, values);
  }
  // Large values whose differences still fit: the deltas are 0, -INT64_MAX, -1 and 2, and the
  // second differences 0, -INT64_MAX, INT64_MAX - 1 and 3.
  std::vector<std::int64_t> edges = {INT64_MAX, INT64_MAX, 0, -1, 1};
  Bytes bytes = dod(edges);
  EXPECT_EQ(*decode_delta_of_delta<std::int64_t>(bytes, edges.size()), edges);
}

TEST(DeltaOfDeltaTest, EncoderReportsOverflow) {
  DeltaOfDeltaEncoder enc;
  ASSERT_TRUE(enc.append(INT64_MIN));
  // The delta would be 2^64 - 1. The error comes from append itself, and its text tells which of
  // the two subtractions overflowed.
  auto r = enc.append(INT64_MAX);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "delta overflow 64 bits");

  DeltaOfDeltaEncoder enc2;
  ASSERT_TRUE(enc2.append(0));
  ASSERT_TRUE(enc2.append(INT64_MAX));  // delta INT64_MAX
  auto r2 = enc2.append(-2);            // delta -INT64_MAX - 2 overflows
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().description(), "delta overflow 64 bits");

  DeltaOfDeltaEncoder enc3;
  ASSERT_TRUE(enc3.append(0));
  ASSERT_TRUE(enc3.append(-INT64_MAX));   // delta -INT64_MAX
  auto r3 = enc3.append(-INT64_MAX + 1);  // delta 1 fits, dod INT64_MAX + 1 does not
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().description(), "delta of delta overflow 64 bits");
}

TEST(DeltaOfDeltaTest, SequencesSitBackToBack) {
  Bytes bytes = dod({1, 2, 3});
  Bytes second = dod({7});
  bytes.insert(bytes.end(), second.begin(), second.end());
  ByteView rest;
  // The stored form does not depend on the element type: bytes written from int64 values are read
  // here as uint32. The last argument receives whatever follows the sequence.
  auto first = decode_delta_of_delta<std::uint32_t>(bytes, 3, &rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), second);
  // Two empty sequences: 00 00 00 00.
  Bytes empties = hex("00 00 00 00");
  auto none = decode_delta_of_delta<std::int32_t>(empties, 0, &rest);
  ASSERT_TRUE(none);
  // An empty sequence still takes two bytes, its tag and its B, so just the second one is left.
  EXPECT_EQ(rest.size(), 2u);
}

TEST(DeltaOfDeltaTest, RejectsMalformedInput) {
  struct Case {
    const char* bytes;
    std::size_t n;
    const char* message;
  };
  // The first rows lack a tag or B, or have a B of 9 where a byte has only eight bits. The rows
  // that ask for too many values must fail, not return a shorter result.
  std::vector<Case> cases = {
      {"", 0, "`Invalid DeltaOfDelta input` during columnar decoding"},
      {"00", 0, "`Invalid DeltaOfDelta input` during columnar decoding"},
      {"01 02", 1, "`Invalid DeltaOfDelta input` during columnar decoding"},
      {"01 02 09 00", 1, "`Invalid DeltaOfDelta input` during columnar decoding"},
      {"02 00", 0, "record reader error: invalid option tag 2"},
      {"00 00", 1, "`The elements of decoder is less than n (1)` during columnar decoding"},
      {"01 02 02 a0 00", 4,
       "`The elements of decoder is less than n (4)` during columnar decoding"},
      // B = 1 makes only the first bit of the last byte readable: the 10-bit code is cut.
      {"01 02 01 a0 00", 3,
       "`The elements of decoder is less than n (3)` during columnar decoding"},
  };
  for (const Case& c : cases) {
    auto r = decode_delta_of_delta<std::int64_t>(hex(c.bytes), c.n);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().message(), c.message) << c.bytes;
  }
  // Values must fit the target type.
  EXPECT_FALSE(decode_delta_of_delta<std::uint32_t>(dod({-1}), 1));
  // Cut to 32 bits, 2^33 would become 0, so this passes only if the decoder checks the range
  // instead of truncating.
  EXPECT_FALSE(decode_delta_of_delta<std::int32_t>(dod({0, 1LL << 33}), 2));
}

}  // namespace
}  // namespace zuvo
