// Random and mutated bytes fed to every decoder: each must return a value or an error that says
// the bytes do not decode, never read outside its input (the sanitizer build checks) and never
// allocate from an unchecked count.

#include <gtest/gtest.h>

#include <random>

#include "zuvo/columnar/columnar.h"

namespace zuvo {
namespace {

// A decoder's answer: a value, or a decoding failure (never an encoder's, an I/O or an unknown
// error).
template <typename R>
void expect_answer(const R& r, const char* decoder) {
  if (r) return;
  using Kind = ColumnarError::Kind;
  const Kind k = r.error().kind();
  EXPECT_TRUE(k == Kind::Record || k == Kind::ColumnarDecode || k == Kind::RleDecode ||
              k == Kind::InvalidStrategy || k == Kind::Overflow)
      << decoder << ": " << r.error();
  EXPECT_FALSE(r.error().message().empty()) << decoder;
}

void decode_everything(ByteView bytes) {
  expect_answer(decode_any_rle<std::uint8_t>(bytes, 1 << 10), "AnyRle u8");
  expect_answer(decode_any_rle<std::uint64_t>(bytes, 1 << 10), "AnyRle u64");
  expect_answer(decode_delta_rle<std::int32_t>(bytes, 1 << 10), "DeltaRle i32");
  expect_answer(decode_delta_rle<std::uint32_t>(bytes, 1 << 10), "DeltaRle u32");
  expect_answer(BoolRleDecoder(bytes).decode_all(1 << 10), "BoolRle");
  expect_answer(AnyRleDecoder<i128>(bytes).decode_n(64), "AnyRle i128");
  for (std::size_t n : {0u, 1u, 5u, 200u}) {
    expect_answer(decode_delta_of_delta<std::int64_t>(bytes, n), "DeltaOfDelta");
  }
  expect_answer(decode_columns(bytes, 1), "columns");
  expect_answer(decode_byte_string_column(bytes), "byte strings");
  ByteReader r(bytes);
  for (;;) {
    auto v = r.read_sleb128();
    if (!v) {
      expect_answer(v, "sleb128");
      break;
    }
  }
}

TEST(HostileInputTest, RandomAndMutatedBytes) {
  std::mt19937_64 rng(1234);
  // Valid encodings with flipped bytes reach deeper than pure noise.
  std::vector<std::int64_t> values;
  for (int i = 0; i < 50; ++i) values.push_back(static_cast<std::int64_t>(rng() % 5000));
  std::vector<Bytes> seeds = {*encode_delta_of_delta<std::int64_t>(values),
                              encode_delta_rle<std::int64_t>(values),
                              encode_any_rle<std::int64_t>(values)};
  for (int round = 0; round < 1500; ++round) {
    Bytes bytes;
    if (round % 2 == 0) {
      bytes.resize(rng() % 40);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    } else {
      bytes = seeds[rng() % seeds.size()];
      for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
        bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      }
      bytes.resize(rng() % (bytes.size() + 1));
    }
    decode_everything(bytes);
  }
}

}  // namespace
}  // namespace zuvo
