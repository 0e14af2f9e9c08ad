// MemKvStore: memory table over imported tables, export/import, scans from both ends.

#include "zuvo/kv/mem_kv_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "kv_test_util.h"
#include "zuvo/kv/kv_wrapper.h"

namespace zuvo::kv {
namespace {

using test::b;

Bytes export_ok(MemKvStore& store) {
  auto out = store.export_all();
  EXPECT_TRUE(out.has_value()) << out.error();
  return out ? *out : Bytes();
}

std::optional<Bytes> get_ok(const MemKvStore& store, std::string_view key) {
  auto v = store.get(b(key));
  EXPECT_TRUE(v.has_value()) << v.error();
  return v ? *v : std::nullopt;
}

std::vector<KvEntry> collect(MergeIterator it) {
  std::vector<KvEntry> out;
  while (true) {
    auto e = it.next();
    EXPECT_TRUE(e.has_value()) << e.error();
    if (!e || !*e) return out;
    out.push_back(std::move(**e));
  }
}

TEST(MemKvStore, EmptyStoreExportsNothingAndZeroBytesImportNothing) {
  MemKvStore store;
  EXPECT_TRUE(export_ok(store).empty());
  ASSERT_TRUE(store.import_all(ByteView()).has_value());
  EXPECT_EQ(store.len().value(), 0u);
  EXPECT_TRUE(store.is_empty().value());
  // Only tombstones left: still nothing.
  ASSERT_TRUE(store.set(b("a"), b("1")).has_value());
  store.remove(b("a"));
  EXPECT_TRUE(export_ok(store).empty());
  EXPECT_TRUE(store.is_empty().value());
}

TEST(MemKvStore, UnchangedStoreReExportsTheImportedBytes) {
  MemKvStore source;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(source.set(b("key" + std::to_string(i)), Bytes(40, 'v')).has_value());
  }
  const Bytes bytes = export_ok(source);
  auto shared = std::make_shared<const Bytes>(bytes);

  MemKvStore store;
  ASSERT_TRUE(store.import_all(shared).has_value());
  auto again = store.export_shared();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), shared.get());  // the very same buffer, no encoding
  // Exporting the source twice gives the same bytes too.
  EXPECT_EQ(export_ok(source), bytes);
  EXPECT_EQ(store.len().value(), 500u);
}

TEST(MemKvStore, RemovedKeyStaysGoneAfterExportAndReimport) {
  MemKvStore store;
  ASSERT_TRUE(store.set(b("a"), b("1")).has_value());
  ASSERT_TRUE(store.set(b("b"), b("2")).has_value());
  MemKvStore reloaded;
  ASSERT_TRUE(reloaded.import_all(ByteView(export_ok(store))).has_value());
  reloaded.remove(b("a"));
  EXPECT_FALSE(get_ok(reloaded, "a"));  // the tombstone hides the imported value
  EXPECT_FALSE(reloaded.contains_key(b("a")).value());
  const Bytes second = export_ok(reloaded);
  EXPECT_FALSE(get_ok(reloaded, "a"));

  MemKvStore third;
  ASSERT_TRUE(third.import_all(ByteView(second)).has_value());
  EXPECT_FALSE(get_ok(third, "a"));
  EXPECT_EQ(get_ok(third, "b"), b("2"));
  EXPECT_EQ(third.len().value(), 1u);
}

TEST(MemKvStore, PrecedenceMemoryThenNewestImport) {
  MemKvStore older;
  ASSERT_TRUE(older.set(b("k1"), b("old")).has_value());
  ASSERT_TRUE(older.set(b("k2"), b("old")).has_value());
  ASSERT_TRUE(older.set(b("k3"), b("old")).has_value());
  MemKvStore newer;
  ASSERT_TRUE(newer.set(b("k2"), b("new")).has_value());
  ASSERT_TRUE(newer.set(b("k3"), b("new")).has_value());

  MemKvStore store;
  ASSERT_TRUE(store.import_all(ByteView(export_ok(older))).has_value());
  ASSERT_TRUE(store.import_all(ByteView(export_ok(newer))).has_value());
  ASSERT_TRUE(store.set(b("k3"), b("mem")).has_value());
  EXPECT_EQ(get_ok(store, "k1"), b("old"));
  EXPECT_EQ(get_ok(store, "k2"), b("new"));
  EXPECT_EQ(get_ok(store, "k3"), b("mem"));

  const std::vector<KvEntry> expected = {
      {b("k1"), b("old")}, {b("k2"), b("new")}, {b("k3"), b("mem")}};
  EXPECT_EQ(collect(store.scan(Bound::unbounded(), Bound::unbounded())), expected);
  MemKvStore merged;
  ASSERT_TRUE(merged.import_all(ByteView(export_ok(store))).has_value());
  EXPECT_EQ(collect(merged.scan(Bound::unbounded(), Bound::unbounded())), expected);
}

// A table read in place from a stretch of a larger buffer (a section of a file): nothing is
// copied, edits carry the untouched blocks over from that buffer, and the table counts only its
// own stretch of it (the rest belongs to the other sections).
TEST(MemKvStore, TableInsideALargerBufferIsReadInPlace) {
  MemKvStore source;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(source.set(b("key" + std::to_string(1000 + i)), Bytes(50, 'v')).has_value());
  }
  const Bytes table = export_ok(source);
  auto file = std::make_shared<Bytes>(Bytes(5000, 0xEE));
  file->insert(file->end(), table.begin(), table.end());
  file->insert(file->end(), 7000, 0xDD);
  const ByteView stretch = ByteView(*file).subspan(5000, table.size());

  MemKvStore store;
  ASSERT_TRUE(store.import_all(Segment{file, stretch}).has_value());
  EXPECT_EQ(store.len().value(), 300u);
  EXPECT_LE(store.held_bytes(), table.size());
  auto segments = store.export_segments();
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].owner, file);  // the same buffer, not a copy
  EXPECT_EQ((*segments)[0].bytes.data(), stretch.data());

  ASSERT_TRUE(store.set(b("key1150x"), b("new")).has_value());
  segments = store.export_segments();
  ASSERT_TRUE(segments.has_value());
  bool carried = false;
  for (const Segment& seg : *segments) carried = carried || seg.owner == file;
  EXPECT_TRUE(carried);
  EXPECT_LE(store.held_bytes(), table.size() + 4096);
  EXPECT_EQ(get_ok(store, "key1150x"), b("new"));
  EXPECT_EQ(get_ok(store, "key1299"), Bytes(50, 'v'));

  // A buffer of its own still counts whole once blocks of it are carried over: that is what
  // tells a table to copy its blocks together when it keeps much more alive than it uses.
  MemKvStore whole;
  ASSERT_TRUE(whole.import_all(std::make_shared<const Bytes>(table)).has_value());
  ASSERT_TRUE(whole.set(b("key1150x"), b("new")).has_value());
  ASSERT_TRUE(whole.export_segments().has_value());
  EXPECT_GE(whole.held_bytes(), table.size());

  // Without an owner the stretch is copied.
  MemKvStore copied;
  ASSERT_TRUE(copied.import_all(Segment{nullptr, stretch}).has_value());
  auto own = copied.export_segments();
  ASSERT_TRUE(own.has_value());
  ASSERT_EQ(own->size(), 1u);
  EXPECT_NE((*own)[0].owner, file);
  EXPECT_EQ(export_ok(copied), table);
}

TEST(MemKvStore, ExportCarriesUntouchedBlocksOverAsStored) {
  MemKvStore source;
  for (int i = 0; i < 400; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "blk%05d", i * 10);
    ASSERT_TRUE(source.set(b(key), Bytes(60, static_cast<std::uint8_t>('a' + i % 26))).has_value());
  }
  const Bytes before = export_ok(source);
  auto old_table = SsTable::import_all(ByteView(before), true).value();
  ASSERT_GT(old_table->block_count(), 4u);

  MemKvStore store;
  ASSERT_TRUE(store.import_all(ByteView(before)).has_value());
  // A key falling inside block 2 and one between blocks; the rest stays untouched.
  const BlockMeta& target = old_table->block_meta(2);
  Bytes inside = target.first_key;
  inside.push_back('5');
  ASSERT_TRUE(store.set(inside, b("new")).has_value());
  const Bytes after = export_ok(store);
  auto new_table = SsTable::import_all(ByteView(after), true).value();

  auto same_block = [&](std::size_t i, std::size_t j) {
    ByteView x = old_table->stored_block(i), y = new_table->stored_block(j);
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  };
  EXPECT_TRUE(same_block(0, 0));
  EXPECT_TRUE(same_block(1, 1));
  // Blocks after the changed one are found unchanged under the same first keys.
  std::size_t matched = 0;
  for (std::size_t i = 3; i < old_table->block_count(); ++i) {
    for (std::size_t j = 2; j < new_table->block_count(); ++j) {
      if (new_table->block_meta(j).first_key == old_table->block_meta(i).first_key) {
        EXPECT_TRUE(same_block(i, j)) << i;
        ++matched;
      }
    }
  }
  EXPECT_EQ(matched, old_table->block_count() - 3);
  EXPECT_EQ(get_ok(store, std::string(inside.begin(), inside.end())), b("new"));
  EXPECT_EQ(store.len().value(), 401u);
}

// Exports share the blocks they carry over with the tables before them. Round after round of
// edits, the shared table must read back exactly like the model, write the same bytes whether
// its index entries were moved or copied (a clone keeps the old table alive), and stay in a
// bounded number of segments over a bounded amount of memory.
TEST(MemKvStore, SharedExportsMatchAModelRoundAfterRound) {
  std::mt19937 rng(7);
  std::map<Bytes, Bytes, BytesLess> model;
  MemKvStore store;
  auto key_of = [](int k) {
    char key[16];
    std::snprintf(key, sizeof key, "key%05d", k);
    return to_bytes(std::string_view(key));
  };
  for (int k = 0; k < 600; k += 2) {
    model[key_of(k)] = Bytes(40 + k % 50, static_cast<std::uint8_t>(k));
    ASSERT_TRUE(store.set(key_of(k), model[key_of(k)]).has_value());
  }
  for (int round = 0; round < 150; ++round) {
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const int k = static_cast<int>(rng() % 620);
      switch (rng() % 4) {
        case 0:
          store.remove(key_of(k));
          model.erase(key_of(k));
          break;
        case 1: {  // a value that needs a block of its own now and then
          Bytes value(round % 10 == 0 ? 5000 : 1 + rng() % 120, static_cast<std::uint8_t>(round));
          ASSERT_TRUE(store.set(key_of(k), value).has_value());
          model[key_of(k)] = value;
          break;
        }
        default: {
          Bytes value(1 + rng() % 60, static_cast<std::uint8_t>(k + round));
          ASSERT_TRUE(store.set(key_of(k), value).has_value());
          model[key_of(k)] = value;
        }
      }
    }
    MemKvStore copy = store.clone_store();
    auto segments = store.export_segments();
    ASSERT_TRUE(segments.has_value()) << segments.error();
    Bytes joined;
    for (const Segment& s : *segments) joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
    EXPECT_EQ(export_ok(copy), joined) << "round " << round;
    EXPECT_EQ(export_ok(store), joined) << "round " << round;

    auto table = SsTable::import_all(ByteView(joined), /*check_checksum=*/true);
    ASSERT_TRUE(table.has_value()) << table.error();
    std::vector<KvEntry> want;
    for (const auto& [k, v] : model) want.push_back({k, v});
    std::vector<KvEntry> read;
    SsTableIter it = (*table)->iter(Bound::unbounded(), Bound::unbounded());
    while (auto e = it.next().value()) read.push_back(std::move(*e));
    EXPECT_EQ(read, want) << "round " << round;
    // The store reads its own shared table too.
    EXPECT_EQ(collect(store.scan(Bound::unbounded(), Bound::unbounded())), want) << round;
    EXPECT_LE(segments->size(), 64u + 4 * static_cast<std::size_t>(edits) + 4);
    EXPECT_LE(store.held_bytes(), joined.size() + joined.size() / 4 + (4u << 20) + 64000);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(MemKvStore, CompareAndSwap) {
  MemKvStore store;
  const Bytes v1 = b("1"), v2 = b("2");
  EXPECT_FALSE(store.compare_and_swap(b("k"), ByteView(v1), v2).value());  // absent != "1"
  EXPECT_TRUE(store.compare_and_swap(b("k"), std::nullopt, v1).value());    // absent == none
  EXPECT_FALSE(store.compare_and_swap(b("k"), std::nullopt, v2).value());
  EXPECT_FALSE(store.compare_and_swap(b("k"), ByteView(v2), v2).value());
  EXPECT_TRUE(store.compare_and_swap(b("k"), ByteView(v1), v2).value());
  EXPECT_EQ(get_ok(store, "k"), v2);
  store.remove(b("k"));
  EXPECT_TRUE(store.compare_and_swap(b("k"), std::nullopt, v1).value());  // tombstone == none
}

TEST(MemKvStore, KeysTheTableCannotHoldAreRefused) {
  MemKvStore store;
  auto empty = store.set(Bytes(), b("x"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), ZuvoError::Kind::ArgErr);
  ASSERT_FALSE(store.set(Bytes(kMaxKeyLen + 1, 'k'), b("x")).has_value());
  // The longest key survives a round trip, as a first key and as a later key of a block.
  const Bytes longest(kMaxKeyLen, 'k');
  Bytes before_longest = longest;
  before_longest.back() = 'j';
  ASSERT_TRUE(store.set(before_longest, b("j")).has_value());
  ASSERT_TRUE(store.set(longest, b("k")).has_value());
  MemKvStore reloaded;
  ASSERT_TRUE(reloaded.import_all(ByteView(export_ok(store))).has_value());
  EXPECT_EQ(*reloaded.get(longest).value(), b("k"));
  EXPECT_EQ(*reloaded.get(before_longest).value(), b("j"));
  EXPECT_EQ(reloaded.len().value(), 2u);
}

TEST(MemKvStore, CorruptBlockFailsOnlyWhereItIsRead) {
  // Block checksums are not checked on import, so damage shows when the block is read.
  using test::RawBlock;
  const Bytes good = {'1', 0, 0, 1, 0};
  const Bytes bad = {'2', 0, 0, 7, 0};  // count 7 cannot fit
  const Bytes bytes = test::assemble(
      {{0, b("a"), b("a"), good}, {0, b("m"), b("m"), bad}, {0, b("z"), b("z"), good}});
  MemKvStore store;
  ASSERT_TRUE(store.import_all(ByteView(bytes)).has_value());
  EXPECT_EQ(get_ok(store, "a"), b("1"));
  EXPECT_EQ(get_ok(store, "z"), b("1"));
  auto m = store.get(b("m"));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), ZuvoError::Kind::DecodeDataCorruptionError);
  EXPECT_FALSE(store.len().has_value());
  // A scan reaching the damage reports it, and keeps reporting it.
  MergeIterator it = store.scan(Bound::unbounded(), Bound::unbounded());
  auto step = it.next();
  while (step.has_value() && step->has_value()) step = it.next();
  ASSERT_FALSE(step.has_value());
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next_back().has_value());

  // A change elsewhere carries the damaged block over untouched; one inside it fails the export
  // and leaves the store as it was.
  ASSERT_TRUE(store.set(b("b"), b("new")).has_value());
  ASSERT_TRUE(store.export_all().has_value());
  ASSERT_TRUE(store.set(b("m"), b("fix")).has_value());
  ASSERT_FALSE(store.export_all().has_value());
  EXPECT_EQ(get_ok(store, "m"), b("fix"));
  EXPECT_EQ(get_ok(store, "b"), b("new"));
}

// Random edits, exports and re-imports checked against a plain ordered map, including range
// scans read from both ends at once.
TEST(MemKvStore, MatchesAnOrderedMapModel) {
  std::mt19937 rng(1234);
  auto rand = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string long_prefix(300, 'p');
  auto random_key = [&] {
    std::string k;
    if (rand(8) == 0) k = long_prefix;
    const int len = 1 + rand(4);
    for (int i = 0; i < len; ++i) k.push_back("abc\xff"[rand(4)]);
    return b(k);
  };
  auto random_value = [&] {
    const int kind = rand(20);
    const std::size_t len = kind == 0 ? 0 : kind == 1 ? 4097 + rand(3000) : rand(300);
    Bytes v(len);
    for (auto& c : v) c = static_cast<std::uint8_t>(rand(kind == 2 ? 256 : 3));
    return v;
  };
  auto random_bound = [&] {
    switch (rand(3)) {
      case 0:
        return Bound::unbounded();
      case 1:
        return Bound::included(random_key());
      default:
        return Bound::excluded(random_key());
    }
  };
  auto in_range = [](const Bytes& k, const Bound& lo, const Bound& hi) {
    if (lo.kind == Bound::Kind::kIncluded && compare_bytes(k, lo.key) < 0) return false;
    if (lo.kind == Bound::Kind::kExcluded && compare_bytes(k, lo.key) <= 0) return false;
    if (hi.kind == Bound::Kind::kIncluded && compare_bytes(k, hi.key) > 0) return false;
    if (hi.kind == Bound::Kind::kExcluded && compare_bytes(k, hi.key) >= 0) return false;
    return true;
  };

  std::map<Bytes, Bytes, BytesLess> model;
  MemKvStore store;
  for (int step = 0; step < 3000; ++step) {
    const int op = rand(100);
    if (op < 55) {
      Bytes k = random_key(), v = random_value();
      ASSERT_TRUE(store.set(k, v).has_value());
      if (v.empty()) {
        model.erase(k);
      } else {
        model[k] = v;
      }
    } else if (op < 75) {
      Bytes k = random_key();
      store.remove(k);
      model.erase(k);
    } else if (op < 80) {
      const Bytes bytes = export_ok(store);
      if (rand(2) == 0) {
        MemKvStore fresh;
        ASSERT_TRUE(fresh.import_all(ByteView(bytes)).has_value());
        store = fresh.clone_store();
      }
    } else if (op < 82) {
      // Split the content over two imported tables plus the memory table.
      MemKvStore half;
      for (const auto& [k, v] : model) {
        if (rand(2) == 0) {
          ASSERT_TRUE(half.set(k, v).has_value());
        }
      }
      MemKvStore layered;
      ASSERT_TRUE(layered.import_all(ByteView(export_ok(half))).has_value());
      ASSERT_TRUE(layered.import_all(ByteView(export_ok(store))).has_value());
      store = layered.clone_store();
    } else {
      const Bound lo = random_bound(), hi = random_bound();
      std::vector<KvEntry> expected;
      for (const auto& [k, v] : model) {
        if (in_range(k, lo, hi)) expected.push_back({k, v});
      }
      MergeIterator it = store.scan(lo, hi);
      std::vector<KvEntry> front, back;
      while (true) {
        const bool forward = rand(2) == 0;
        auto e = forward ? it.next() : it.next_back();
        ASSERT_TRUE(e.has_value()) << e.error();
        if (!*e) break;
        (forward ? front : back).push_back(std::move(**e));
      }
      EXPECT_FALSE(it.next()->has_value());
      EXPECT_FALSE(it.next_back()->has_value());
      front.insert(front.end(), back.rbegin(), back.rend());
      ASSERT_EQ(front.size(), expected.size()) << "step " << step;
      EXPECT_TRUE(front == expected) << "step " << step;
    }
    if (step % 50 == 0) {
      ASSERT_EQ(store.len().value(), model.size());
      for (int probe = 0; probe < 20; ++probe) {
        Bytes k = random_key();
        auto got = store.get(k);
        ASSERT_TRUE(got.has_value());
        auto it = model.find(k);
        ASSERT_EQ(got->has_value(), it != model.end());
        if (it != model.end()) {
          ASSERT_EQ(**got, it->second);
        }
      }
    }
  }
}

TEST(KvWrapper, RetainKeysSetAllAndSharedUse) {
  KvWrapper kv;
  ASSERT_TRUE(kv.set_all({{b("a"), b("1")}, {b("b"), b("2")}, {b("c"), b("3")}}).has_value());
  ASSERT_TRUE(kv.retain_keys({b("a"), b("c"), b("zz")}).has_value());
  EXPECT_FALSE(kv.contains_key(b("b")).value());
  EXPECT_EQ(*kv.get(b("c")).value(), b("3"));

  KvWrapper copy(kv);
  copy.remove(b("a"));
  EXPECT_TRUE(kv.contains_key(b("a")).value());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kv, t] {
      for (int i = 0; i < 200; ++i) {
        (void)kv.insert(b("t" + std::to_string(t) + "-" + std::to_string(i)), b("v"));
        if (i % 50 == 0) (void)kv.export_all();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto bytes = kv.export_all();
  ASSERT_TRUE(bytes.has_value());
  KvWrapper reloaded;
  ASSERT_TRUE(reloaded.import_all(*bytes).has_value());
  EXPECT_EQ(reloaded.with_kv([](const MemKvStore& s) { return s.len().value(); }), 802u);
}

}  // namespace
}  // namespace zuvo::kv

namespace zuvo::kv {
namespace {

TEST(SsTableReader, ConcurrentReadersShareTheBlockCache) {
  SsTableBuilder builder;
  for (int i = 0; i < 2000; ++i) {
    builder.add(test::b("k" + std::to_string(10000 + i)), Bytes(30, static_cast<std::uint8_t>(i)));
  }
  auto table = builder.build().value();
  ASSERT_GT(table->block_count(), 10u);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int j = (i * 7 + t * 131) % 2000;
        auto v = table->get(test::b("k" + std::to_string(10000 + j)));
        if (!v || !*v || (**v)[0] != static_cast<std::uint8_t>(j)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zuvo::kv
