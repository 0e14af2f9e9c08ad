// Random and mutated bytes fed to every decoder: each must return a value or an error, never read
// outside its input (the sanitizer build checks) and never allocate from an unchecked count.

#include <gtest/gtest.h>

#include <random>

#include "zuvo/columnar/columnar.h"

namespace zuvo {
namespace {

void decode_everything(ByteView bytes) {
  (void)decode_any_rle<std::uint8_t>(bytes, 1 << 10);
  (void)decode_any_rle<std::uint64_t>(bytes, 1 << 10);
  (void)decode_delta_rle<std::int32_t>(bytes, 1 << 10);
  (void)decode_delta_rle<std::uint32_t>(bytes, 1 << 10);
  (void)BoolRleDecoder(bytes).decode_all(1 << 10);
  (void)AnyRleDecoder<i128>(bytes).decode_n(64);
  for (std::size_t n : {0u, 1u, 5u, 200u}) {
    (void)decode_delta_of_delta<std::int64_t>(bytes, n);
  }
  (void)decode_columns(bytes, 1);
  (void)decode_byte_string_column(bytes);
  ByteReader r(bytes);
  while (r.read_sleb128()) {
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
