// Damaged tables: the seed corpus, every single-byte flip and every truncation of a small table
// load or fail with an error value; none may read outside the input (run under the sanitizers).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "fuzz/exercise_table.h"
#include "kv_test_util.h"
#include "zuvo/kv/sstable_builder.h"

namespace zuvo::kv {
namespace {

using test::b;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A small table with every kind of block: raw normal, LZ4 normal, raw large, LZ4 large.
Bytes small_table() {
  SsTableBuilder builder;
  builder.add(b("a"), b("1"));
  builder.add(b("ab"), b("2"));
  builder.finish_current_block();
  for (int i = 0; i < 12; ++i) builder.add(b("c" + std::to_string(10 + i)), Bytes(24, 'r'));
  std::mt19937 rng(99);
  Bytes noise(4200);
  for (auto& c : noise) c = static_cast<std::uint8_t>(rng());
  builder.add(b("n"), noise);
  builder.add(b("z"), Bytes(4500, 'z'));
  return *(*builder.build())->export_all();
}

TEST(DecoderRobustness, SeedCorpusReplays) {
  const std::filesystem::path dir = ZUVO_KV_CORPUS_DIR;
  std::size_t files = 0, loaded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const Bytes data = read_file(entry.path());
    loaded += fuzz::exercise_table(data) ? 1 : 0;
    ++files;
  }
  EXPECT_GE(files, 5u);
  EXPECT_GE(loaded, 4u);  // the well-formed seeds load
}

TEST(DecoderRobustness, SmallTableCoversEveryBlockKind) {
  const Bytes table_bytes = small_table();
  auto table = SsTable::import_all(ByteView(table_bytes), true).value();
  ASSERT_EQ(table->block_count(), 4u);
  EXPECT_EQ(table->block_meta(1).compression, CompressionType::kLz4);
  EXPECT_TRUE(table->block_meta(2).is_large);
  EXPECT_EQ(table->block_meta(2).compression, CompressionType::kNone);
  EXPECT_EQ(table->block_meta(3).compression, CompressionType::kLz4);
  EXPECT_TRUE(fuzz::exercise_table(table_bytes));
}

TEST(DecoderRobustness, EveryByteFlipLoadsOrFails) {
  const Bytes good = small_table();
  const std::size_t m = good[good.size() - 4] | (good[good.size() - 3] << 8);
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[i] ^= mask;
      fuzz::exercise_table(bad);
      // Past the index checksum, so damage inside the entries reaches the entry parser.
      if (i >= m + 4 && i + 8 < bad.size()) {
        Bytes entries(bad.begin() + static_cast<std::ptrdiff_t>(m + 4), bad.end() - 8);
        const std::uint32_t sum = test::xxh(entries);
        for (int k = 0; k < 4; ++k)
          bad[bad.size() - 8 + k] = static_cast<std::uint8_t>(sum >> (8 * k));
        fuzz::exercise_table(bad);
      }
    }
  }
}

TEST(DecoderRobustness, EveryTruncationLoadsOrFails) {
  const Bytes good = small_table();
  for (std::size_t len = 0; len < good.size(); ++len) {
    EXPECT_FALSE(fuzz::exercise_table(ByteView(good).first(len))) << len;
  }
}

}  // namespace
}  // namespace zuvo::kv
