// Byte-exact layout of written tables and every decode error of the reader.

#include <gtest/gtest.h>

#include <random>

#include "kv_test_util.h"
#include "zuvo/kv/mem_kv_store.h"
#include "zuvo/kv/sstable.h"
#include "zuvo/kv/sstable_builder.h"

namespace zuvo::kv {
namespace {

using test::b;
using test::hex;

// Sends the entries through a builder in the order given and returns the exported bytes. Nothing
// is sorted here, so callers list their keys in ascending order. The default options leave
// compression on; tests that check raw payload bytes pass kNone.
Bytes build(const std::vector<std::pair<Bytes, Bytes>>& entries, SsTableOptions options = {}) {
  SsTableBuilder builder(options);
  for (const auto& [k, v] : entries) builder.add(k, v);
  auto table = builder.build();
  EXPECT_TRUE(table.has_value());
  return *(*table)->export_all();
}

// Imports bytes that are expected to be valid. The error is streamed only when the expectation
// fails, so error() is not called on a good result; a failed import yields null.
std::shared_ptr<const SsTable> parse(const Bytes& bytes, bool check = true) {
  auto table = SsTable::import_all(ByteView(bytes), check);
  EXPECT_TRUE(table.has_value()) << table.error();
  return table ? *table : nullptr;
}

TEST(SsTableFormat, SingleSmallEntryIsStoredRawWithExactLayout) {
  MemKvStore store;
  ASSERT_TRUE(store.set(b("vv"), Bytes{0x00}).has_value());
  auto out = store.export_all();
  ASSERT_TRUE(out.has_value());

  // The payload's LZ4 frame would be longer than its 5 bytes, so it is kept raw (flags 00).
  const Bytes payload = {0x00, 0x00, 0x00, 0x01, 0x00};
  // The file starts with a five-byte header, the four magic characters and a version byte of 0, so
  // the first block begins at offset 5.
  Bytes expected = b("ZUVO");
  expected.push_back(0x00);
  test::append(expected, payload);
  // Each block payload is followed by its own little-endian checksum, which is not part of the
  // payload length.
  test::le32(expected, test::xxh(payload));
  // The block count opens the meta section. The meta checksum further down is taken over the
  // entries only, so it does not cover this count.
  test::le32(expected, 1);
  // One meta entry: block offset 5 in four bytes, first key length 2 and "vv", the flags byte,
  // then last key length 2 and "vv". With a single key in the block, first and last key are the
  // same.
  Bytes entries = {0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 'v', 'v', 0x00, 0x02, 0x00, 'v', 'v'};
  test::append(expected, entries);
  test::le32(expected, test::xxh(entries));
  // The last four bytes give the offset of the meta section: 5 header + 5 payload + 4 checksum =
  // 14. A reader starts from here and works backwards to the blocks.
  test::le32(expected, 14);
  EXPECT_EQ(hex(*out), hex(expected));
}

TEST(SsTableFormat, KeyExtendingTheFirstKeyIsWrittenWhole) {
  const Bytes bytes =
      build({{b("a"), b("1")}, {b("ab"), b("2")}}, {.compression = CompressionType::kNone});
  // value "1" | p=0, s=2, "ab", "2" | offsets 0, 1 | count 2
  const Bytes payload = {'1', 0x00, 0x02, 0x00, 'a', 'b', '2', 0x00, 0x00, 0x01, 0x00, 0x02, 0x00};
  // Skips the five header bytes. The first key is absent from the payload because the meta entry
  // already holds it, so entry 0 is just its value.
  EXPECT_EQ(hex(ByteView(bytes).subspan(5, payload.size())), hex(payload));
  auto table = parse(bytes);
  EXPECT_EQ(*table->get(b("ab")).value(), b("2"));
  EXPECT_EQ(*table->get(b("a")).value(), b("1"));
}

TEST(SsTableFormat, SharedPrefixLengthRule) {
  const std::string k300(300, 'x');
  struct Case {
    std::string first, key;
    std::size_t expected;
  } cases[] = {
      {"abc", "abd", 2},                                        // first differing byte
      {"a", "ab", 0},                                           // shorter key matches wholly
      {"abc", "b", 0},                                          // nothing shared
      {std::string(255, 'x'), std::string(255, 'x') + "y", 0},  // 255 bytes, all match
      {k300, k300 + "y", 255},        // longer than 255 and all match: capped
      {k300 + "a", k300 + "b", 255},  // differs past 255: capped
      {std::string(200, 'x') + "a", std::string(200, 'x') + "b", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared_prefix_len(b(c.first), b(c.key)), c.expected) << c.first << " / " << c.key;
  }
  // Keys sharing long prefixes survive the round trip.
  std::vector<std::pair<Bytes, Bytes>> entries;
  for (const Case& c : cases) {
    // Both keys of a pair are added with different values, "f" and "k", so a lookup that lands on
    // the wrong neighbour shows up as a wrong value.
    if (c.first < c.key)
      entries.push_back({b(c.first), b("f")}), entries.push_back({b(c.key), b("k")});
  }
  // Keys must reach the builder in ascending order and once each. "abc" is the first key of two
  // cases, so it occurs twice with the same value; sorting puts the copies side by side and unique
  // drops one.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](auto& x, auto& y) { return x.first == y.first; }),
                entries.end());
  auto table = parse(build(entries));
  for (const auto& [k, v] : entries) {
    auto got = table->get(k);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, v);
  }
}

TEST(SsTableFormat, BlockFillsUpToTheEstimatedSize) {
  // Entry 0 costs 100 + 2 + 2 + 4 = 108; each further entry 3 + 1 + 100 + 2 = 106 and is
  // admitted while estimate + 4 + 100 + 3 <= 4096: 38 entries fit.
  std::vector<std::pair<Bytes, Bytes>> entries;
  for (int i = 0; i < 100; ++i) {
    char key[16];
    // Zero padding makes byte order agree with numeric order: k009 sorts before k010.
    std::snprintf(key, sizeof key, "k%03d", i);
    entries.push_back({b(key), Bytes(100, static_cast<std::uint8_t>(i))});
  }
  auto table = parse(build(entries, {.compression = CompressionType::kNone}));
  // 100 entries split into 38 (k000 to k037), 38 (k038 to k075) and the remaining 24.
  ASSERT_EQ(table->block_count(), 3u);
  EXPECT_EQ(table->block_meta(0).last_key, b("k037"));
  EXPECT_EQ(table->block_meta(1).first_key, b("k038"));
  EXPECT_EQ(table->block_meta(1).last_key, b("k075"));
}

TEST(SsTableFormat, LargeValuesGetBlocksOfTheirOwn) {
  // The fixed seed gives the same noise on each run, so whether the value compresses does not
  // vary.
  std::mt19937 rng(7);
  Bytes noise(5000);
  for (auto& c : noise) c = static_cast<std::uint8_t>(rng());
  const Bytes exactly_limit(4096, 'q');
  auto bytes = build({{b("a"), b("small")},
                      {b("b"), noise},
                      {b("c"), b("after")},
                      {b("d"), exactly_limit},
                      {b("e"), b("tail")}});
  auto table = parse(bytes);
  // Each of the five keys ends up alone: "b" is over the 4096-byte limit and "d" fills a block by
  // itself, which keeps "a", "c" and "e" apart as well.
  ASSERT_EQ(table->block_count(), 5u);
  EXPECT_FALSE(table->block_meta(0).is_large);
  // Incompressible: large flag with compression 0, no last key in the meta.
  EXPECT_TRUE(table->block_meta(1).is_large);
  EXPECT_EQ(table->block_meta(1).compression, CompressionType::kNone);
  // A large block holds a single key, so its first key is also its last and the meta has no need
  // to repeat it.
  EXPECT_TRUE(table->block_meta(1).last_key.empty());
  EXPECT_EQ(table->block_meta(2).first_key, b("c"));
  // A value of exactly 4096 bytes still makes a normal block, which then takes nothing more.
  EXPECT_FALSE(table->block_meta(3).is_large);
  EXPECT_EQ(table->block_meta(3).last_key, b("d"));
  EXPECT_EQ(table->block_meta(4).first_key, b("e"));
  EXPECT_EQ(*table->get(b("b")).value(), noise);
  EXPECT_EQ(*table->get(b("d")).value(), exactly_limit);
  EXPECT_EQ(table->last_key().value()[0], 'e');
}

// The lengths sit on both sides of each size step. A value of exactly 64 KiB still selects the 64
// KiB descriptor, which shows that a large block's payload is the value alone: offsets or a count
// added to it would push it over the step.
TEST(SsTableFormat, Lz4FrameSettingsFollowThePayloadSize) {
  struct Case {
    std::size_t len;
    std::uint8_t bd;  // block-descriptor byte: max block size 64 KiB, 256 KiB, 4 MiB
  } cases[] = {{5000, 0x40},
               {64 * 1024, 0x40},
               {64 * 1024 + 1, 0x50},
               {256 * 1024, 0x50},
               {256 * 1024 + 1, 0x70}};
  for (const Case& c : cases) {
    Bytes value(c.len);
    // A repeating six-byte pattern compresses well, so the LZ4 form is shorter than the raw value
    // and is the one kept.
    for (std::size_t i = 0; i < c.len; ++i) value[i] = static_cast<std::uint8_t>("abcabd"[i % 6]);
    auto table = parse(build({{b("big"), value}}));
    ASSERT_EQ(table->block_count(), 1u);
    const BlockMeta& meta = table->block_meta(0);
    EXPECT_TRUE(meta.is_large);
    EXPECT_EQ(meta.compression, CompressionType::kLz4);
    ByteView stored = table->stored_block(0);
    // Magic, then FLG: version 01, independent blocks, no checksums, no size, no dictionary.
    ASSERT_GE(stored.size(), 7u);
    EXPECT_EQ(hex(stored.first(6)), hex(Bytes{0x04, 0x22, 0x4d, 0x18, 0x60, c.bd})) << c.len;
    EXPECT_EQ(*table->get(b("big")).value(), value);
  }
  // The meta flag byte of a compressed large block is 0x81.
  Bytes value(5000, 'z');
  const Bytes bytes = build({{b("k"), value}});
  // Two bytes of the trailing offset are enough here, because the whole table stays far below 64
  // KiB.
  const std::uint32_t m = bytes[bytes.size() - 4] | (bytes[bytes.size() - 3] << 8);
  // From the meta offset, skip the block count (4), block offset (4), key length (2) and the
  // one-byte key "k" to reach the flags. 0x81 is the large bit 0x80 combined with compression type
  // 1, LZ4.
  EXPECT_EQ(bytes[m + 4 + 4 + 2 + 1], 0x81);
}

TEST(SsTableFormat, CompressedNormalBlockRoundTrips) {
  std::vector<std::pair<Bytes, Bytes>> entries;
  for (int i = 0; i < 30; ++i) {
    entries.push_back({b("key-" + std::to_string(100 + i)), Bytes(50, 'v')});
  }
  auto table = parse(build(entries));
  ASSERT_EQ(table->block_count(), 1u);
  EXPECT_EQ(table->block_meta(0).compression, CompressionType::kLz4);
  auto it = table->iter(Bound::unbounded(), Bound::unbounded());
  for (const auto& [k, v] : entries) {
    auto e = it.next();
    // The outer value says the step decoded without error, the inner one that an entry was found.
    // After the last entry, the outer is still set and the inner is empty.
    ASSERT_TRUE(e.has_value() && e->has_value());
    EXPECT_EQ((*e)->key, k);
    EXPECT_EQ((*e)->value, v);
  }
  EXPECT_FALSE(it.next()->has_value());
}

TEST(SsTableFormat, EmptyBuilderMakesAnEmptyTable) {
  auto table = parse(build({}));
  EXPECT_EQ(table->block_count(), 0u);
  EXPECT_FALSE(table->first_key().has_value());
  // A missing key is an empty optional inside a successful result, not an error.
  EXPECT_FALSE(table->get(b("x"))->has_value());
}

// ---- errors ----------------------------------------------------------------------------------

Bytes valid_table() {
  // Makes three blocks: "beta" exceeds the 4096-byte limit and gets a large block, which separates
  // "alpha" from "gamma". The cases below rely on "alpha" being the first meta entry.
  return build({{b("alpha"), b("1")}, {b("beta"), Bytes(5000, 'b')}, {b("gamma"), b("3")}});
}

// Writes little-endian, the byte order of the fixed-width integers in the format.
void set_u32(Bytes& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t meta_offset(const Bytes& bytes) {
  const std::uint8_t* p = bytes.data() + bytes.size() - 4;
  // The top byte is widened to unsigned before the shift, since shifting a promoted int by 24
  // could reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Recomputes the checksum over the meta entries, from just after the block count up to the last
// eight bytes, which are the checksum and the meta offset. It needs an intact meta offset, so call
// it after changing entries, not after changing the offset.
void fix_meta_checksum(Bytes& bytes) {
  const std::uint32_t m = meta_offset(bytes);
  Bytes entries(bytes.begin() + m + 4, bytes.end() - 8);
  set_u32(bytes, bytes.size() - 8, test::xxh(entries));
}

struct ErrorCase {
  const char* name;
  Bytes bytes;
  ZuvoError::Kind kind;
  std::string text;  // DecodeError text; empty for the other kinds
  bool check_checksum = true;
};

TEST(SsTableFormat, DecodeErrors) {
  const Bytes good = valid_table();
  ASSERT_TRUE(SsTable::import_all(ByteView(good), true).has_value());
  const std::uint32_t m = meta_offset(good);
  std::vector<ErrorCase> cases;
  // Takes the bytes by value, so a case keeps its own copy and the caller can go on altering the
  // same buffer for the next one.
  auto add = [&](const char* name, Bytes bytes, ZuvoError::Kind kind, std::string text = {},
                 bool check = true) {
    cases.push_back({name, std::move(bytes), kind, std::move(text), check});
  };
  using K = ZuvoError::Kind;

  add("empty", {}, K::DecodeError, "Invalid sstable bytes");
  // Eight bytes cannot hold both the five-byte header and the four-byte meta offset.
  add("eight bytes", Bytes(good.begin(), good.begin() + 8), K::DecodeError,
      "Invalid sstable bytes");
  {
    Bytes x = good;
    x[0] = 'z';
    add("magic", x, K::DecodeError, "Invalid magic number");
  }
  {
    Bytes x = good;
    x[4] = 1;
    add("version 1", x, K::DecodeError,
        "Invalid schema version 1, current support max version is 0");
    x[4] = 200;
    add("version 200", x, K::DecodeError,
        "Invalid schema version 200, current support max version is 0");
  }
  {
    Bytes x = good;
    set_u32(x, x.size() - 4, static_cast<std::uint32_t>(x.size() + 10));
    add("meta offset past the end", x, K::DecodeError, "Invalid bytes");
    // Six bytes remain from this offset to the end. Four of them are the offset field itself,
    // leaving two where the count needs four.
    set_u32(x, x.size() - 4, static_cast<std::uint32_t>(x.size() - 6));
    add("no room for the count", x, K::DecodeError, "Invalid bytes");
    set_u32(x, x.size() - 4, 2);
    add("meta inside the header", x, K::DecodeError, "Invalid bytes");
  }
  {
    Bytes x = good;
    set_u32(x, m, 10'000'001);
    add("block count over the cap", x, K::DecodeError, "Invalid bytes");
    // 1000 is under the cap, but the meta holds only three entries.
    set_u32(x, m, 1000);
    add("block count beyond the meta", x, K::DecodeError, "Invalid bytes");
  }
  {
    Bytes x = good;
    x[m + 4 + 4 + 2 + 5] = 0x02;  // first entry's flags ("alpha" is 5 bytes)
    // Without a matching checksum, the damage would be reported as a checksum mismatch instead of
    // the compression error under test.
    fix_meta_checksum(x);
    add("compression 2", x, K::DecodeError, "Invalid compression type: 2");
    // The top bit is the large flag and the low seven bits are the compression type, so 0xFF reads
    // as type 127.
    x[m + 4 + 4 + 2 + 5] = 0xFF;
    fix_meta_checksum(x);
    add("compression 127", x, K::DecodeError, "Invalid compression type: 127");
  }
  {
    Bytes x = good;
    // The altered key still parses and the checksum is left stale on purpose, so only the checksum
    // comparison can catch it.
    x[m + 4 + 4 + 2] ^= 1;  // a byte of the first key
    add("meta checksum", x, K::DecodeChecksumMismatchError);
  }
  {
    Bytes x = good;
    x[5] ^= 0xFF;  // inside the first block
    add("block checksum", x, K::DecodeChecksumMismatchError);
  }
  {
    Bytes x = good;
    set_u32(x, m + 4, 2);  // first block offset inside the header
    // With the meta checksum corrected and block checksum checking turned off, the error has to
    // come from the range check on the offset itself.
    fix_meta_checksum(x);
    add("block offset out of range", x, K::DecodeError, "Invalid bytes", false);
  }
  {
    // Entry claims a first key longer than the meta holds.
    Bytes x = good;
    // The key length becomes 240, while the three entries take 49 bytes together. The checksum is
    // not corrected, yet the expected error is "Invalid bytes", so the entry bounds are checked
    // ahead of the checksum.
    x[m + 4 + 4] = 0xF0;
    add("truncated entry", x, K::DecodeError, "Invalid bytes");
  }

  for (const ErrorCase& c : cases) {
    auto r = SsTable::import_all(ByteView(c.bytes), c.check_checksum);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error();
    if (c.kind == K::DecodeError) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
    // The store, which does not check block checksums, reports the same error and keeps what
    // it had. (Zero bytes are a valid empty import for the store.)
    if (c.bytes.empty() || c.name == std::string("block checksum")) continue;
    MemKvStore store;
    ASSERT_TRUE(store.set(b("keep"), b("me")).has_value());
    auto s = store.import_all(ByteView(c.bytes));
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().kind(), c.kind) << c.name;
    // A failed import must leave the store as it was: the old key is still readable and nothing
    // was added.
    EXPECT_EQ(*store.get(b("keep")).value(), b("me")) << c.name;
    EXPECT_EQ(store.len().value(), 1u) << c.name;
  }
}

TEST(SsTableFormat, ErrorMessagesRenderThroughZuvoError) {
  Bytes x = valid_table();
  x[4] = 1;
  auto r = SsTable::import_all(ByteView(x), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Decode error: (Invalid schema version 1, current support max version is 0)");
}

TEST(SsTableFormat, MalformedBlocksFailWhenRead) {
  using test::RawBlock;
  auto good_block = [] {
    // Two entries "k" -> "1", "kz" -> "2" written by hand: p = 0, s = 2.
    return RawBlock{0x00, b("k"), b("kz"), Bytes{'1', 0, 2, 0, 'k', 'z', '2', 0, 0, 1, 0, 2, 0}};
  };
  struct Case {
    const char* name;
    RawBlock block;
    ZuvoError::Kind kind;
  };
  std::vector<Case> cases;
  {
    RawBlock blk = good_block();
    // The count takes the last two bytes, and there is only one.
    blk.stored_payload = {0x00};
    cases.push_back(
        {"payload shorter than the count", blk, ZuvoError::Kind::DecodeDataCorruptionError});
  }
  {
    RawBlock blk = good_block();
    blk.stored_payload.back() = 0;
    blk.stored_payload[blk.stored_payload.size() - 2] = 0;
    cases.push_back({"count 0", blk, ZuvoError::Kind::DecodeDataCorruptionError});
  }
  {
    RawBlock blk = good_block();
    // A count of 255 would need 510 bytes of offsets, far more than the 11 bytes before the count.
    blk.stored_payload[blk.stored_payload.size() - 2] = 0xFF;
    cases.push_back({"count beyond the payload", blk, ZuvoError::Kind::DecodeDataCorruptionError});
  }
  {
    RawBlock blk = good_block();
    // The offset becomes 64, while the entries end at byte 7.
    blk.stored_payload[9] = 0x40;  // second offset far past the entries
    cases.push_back({"offset past the entries", blk, ZuvoError::Kind::DecodeDataCorruptionError});
  }
  {
    RawBlock blk = good_block();
    // The first key "k" has one byte, so no prefix of five can be taken from it.
    blk.stored_payload[1] = 5;  // shared prefix longer than the first key
    cases.push_back({"prefix over the first key", blk, ZuvoError::Kind::DecodeDataCorruptionError});
  }
  {
    RawBlock blk = good_block();
    // Only three bytes, "kz2", follow the entry's lengths.
    blk.stored_payload[2] = 9;  // suffix runs past its entry
    cases.push_back({"suffix too long", blk, ZuvoError::Kind::DecodeDataCorruptionError});
  }
  {
    RawBlock blk = good_block();
    blk.stored_payload[4] = 'a';  // second key "az" sorts before "k"
    cases.push_back({"keys out of order", blk, ZuvoError::Kind::DecodeDataCorruptionError});
  }
  {
    RawBlock blk = good_block();
    // "kx" still sorts after "k", so the index is in order and the import succeeds. The mismatch
    // appears only when the block is decoded and its real last key "kz" is compared.
    blk.last_key = b("kx");
    cases.push_back({"meta last key differs", blk, ZuvoError::Kind::DecodeDataCorruptionError});
  }
  {
    RawBlock blk = good_block();
    blk.flags = 0x01;  // claims LZ4 but holds raw bytes
    cases.push_back({"not an LZ4 frame", blk, ZuvoError::Kind::DecodeError});
  }
  {
    RawBlock blk = good_block();
    blk.flags = 0x01;
    // Magic, FLG and BD are present, but the header checksum byte that must follow them is
    // missing.
    blk.stored_payload = {0x04, 0x22, 0x4d, 0x18, 0x60, 0x40};  // header cut short
    cases.push_back({"truncated LZ4 frame", blk, ZuvoError::Kind::DecodeError});
  }

  // The good block parses and reads; each variant parses (blocks are lazy) and fails on read.
  {
    auto table = parse(test::assemble({good_block()}));
    EXPECT_EQ(*table->get(b("kz")).value(), b("2"));
  }
  for (const Case& c : cases) {
    const Bytes bytes = test::assemble({c.block});
    auto table = SsTable::import_all(ByteView(bytes), true);
    // Import runs with checksums on and still succeeds, so the assembled checksums match the
    // damaged payloads. The later failure therefore comes from decoding the block.
    ASSERT_TRUE(table.has_value()) << c.name << ": " << table.error();
    // Asks for the first key even where the damage is in the second entry: the whole block is
    // validated on decode, not just the entry wanted.
    auto got = (*table)->get(b("k"));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error();
    if (c.kind == ZuvoError::Kind::DecodeError) {
      // The exact wording is not fixed here; the text only has to be present and differ from the
      // generic "Invalid bytes".
      EXPECT_FALSE(got.error().text().empty());
      EXPECT_NE(got.error().text(), "Invalid bytes");
    }
  }
}

TEST(SsTableFormat, UnsortedOrEmptyKeysInTheIndexAreRejected) {
  using test::RawBlock;
  // A well-formed payload with one entry: value "v", offset 0, count 1. The blocks differ only in
  // their meta keys, so the rejection has to come from the index.
  const Bytes one = {'v', 0, 0, 1, 0};
  struct Case {
    const char* name;
    std::vector<RawBlock> blocks;
  } cases[] = {
      {"blocks out of order", {{0, b("b"), b("b"), one}, {0, b("a"), b("a"), one}}},
      {"overlapping blocks", {{0, b("a"), b("c"), one}, {0, b("b"), b("b"), one}}},
      {"first key after last key", {{0, b("z"), b("a"), one}}},
      {"empty first key", {{0, b(""), b(""), one}}},
  };
  for (const Case& c : cases) {
    // Unlike damage inside a block, these faults stop the import itself, because key order can be
    // checked from the meta without reading a block. In the overlapping case the second block
    // starts at "b", before the first one ends at "c".
    auto r = SsTable::import_all(ByteView(test::assemble(c.blocks)), true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ZuvoError::Kind::DecodeDataCorruptionError) << c.name;
  }
}

}  // namespace
}  // namespace zuvo::kv
