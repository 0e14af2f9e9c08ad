/*
 * Covers op ids, Lamport ids and the spans built from them. Ids are checked through their text and
 * byte forms, including input that must be refused. Spans are half-open in the direction they run,
 * so many checks come in pairs: a forward run and a backward run over similar counters, with the
 * normalized view giving the same ascending range for either direction.
 */
#include "zuvo/common/id.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace zuvo {
namespace {

TEST(IdTest, TextAndByteForms) {
  ID id(42, 5);
  EXPECT_EQ(id.to_string(), "5@42");
  EXPECT_EQ(ID::parse("5@42"), id);
  EXPECT_EQ(ID::parse("-3@18446744073709551615"), ID(kPeerIdMax, -3));
  // Both numbers are required and the whole string must be used up. The peer is unsigned, so
  // "5@-1" fails although a negative counter is fine.
  for (const char* bad : {"", "5", "@42", "5@", "5@42x", "x@42", "5@-1"}) {
    EXPECT_FALSE(ID::parse(bad).has_value()) << bad;
  }

  // Big-endian peer then big-endian counter.
  ID big(0x0102030405060708ULL, -2);
  auto bytes = big.to_bytes();
  std::vector<std::uint8_t> expected = {1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff, 0xff, 0xfe};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
  auto back = ID::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
}

TEST(IdTest, ByteFormRequiresExactlyTwelveBytes) {
  // Empty, one byte short and one byte long: extra bytes are refused too.
  for (std::size_t n : {0u, 11u, 13u}) {
    std::vector<std::uint8_t> bytes(n, 0);
    auto r = ID::from_bytes(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ZuvoError::Kind::DecodeError);
    EXPECT_EQ(r.error().text(),
              "Invalid ID bytes. Expected 12 bytes but got " + std::to_string(n) + " bytes");
  }
}

TEST(IdTest, IdLpOrdersByLamportThenPeer) {
  EXPECT_LT(IdLp(9, 1), IdLp(1, 2));    // lamport decides first
  EXPECT_LT(IdLp(7, 10), IdLp(9, 10));  // the greater peer wins a tie
  EXPECT_EQ(IdLp(3, 4).to_string(), "L4@3");
  IdFull full(3, 10, 20);
  // Counter and lamport advance together, by 2 each.
  EXPECT_EQ(full.inc(2), IdFull(3, 12, 22));
  EXPECT_EQ(full.idlp(), IdLp(3, 20));
}

TEST(CounterSpanTest, ForwardAndBackwardRuns) {
  CounterSpan fwd(3, 7);
  EXPECT_EQ(fwd.len(), 4);
  EXPECT_FALSE(fwd.is_reversed());
  EXPECT_EQ(fwd.min(), 3);
  EXPECT_EQ(fwd.max(), 6);
  EXPECT_TRUE(fwd.contains(3));
  EXPECT_FALSE(fwd.contains(7));
  EXPECT_EQ(fwd.slice(1, 3), CounterSpan(4, 6));
  // The same counters walked downwards, 6 to 3; the end is exclusive, hence 2.
  EXPECT_EQ(fwd.reversed(), CounterSpan(6, 2));

  // 7 down to 4.
  CounterSpan back(7, 3);
  EXPECT_EQ(back.len(), 4);
  EXPECT_TRUE(back.is_reversed());
  EXPECT_EQ(back.min(), 4);
  EXPECT_EQ(back.max(), 7);
  EXPECT_EQ(back.norm_end(), 8);
  EXPECT_TRUE(back.contains(7));
  EXPECT_TRUE(back.contains(4));
  EXPECT_FALSE(back.contains(3));
  // Offsets count along the run: 7 - 1 = 6 is the start and 7 - 3 = 4 the exclusive end.
  EXPECT_EQ(back.slice(1, 3), CounterSpan(6, 4));  // covers 6, 5
  EXPECT_EQ(back.slice(0, 4), back);
  EXPECT_EQ(back.slice(2, 2).len(), 0);
  EXPECT_EQ(back.normalized(), CounterSpan(4, 8));
  EXPECT_EQ(back.reversed(), CounterSpan(4, 8));
  EXPECT_EQ(back.reversed().reversed(), back);
}

TEST(IdSpanTest, MergesOnlyAdjacentRunsOfOnePeerInOneDirection) {
  IdSpan a(1, 0, 3);
  EXPECT_TRUE(a.can_merge(IdSpan(1, 3, 5)));
  EXPECT_FALSE(a.can_merge(IdSpan(2, 3, 5)));  // other peer
  EXPECT_FALSE(a.can_merge(IdSpan(1, 4, 5)));  // gap
  // It starts at 3, where the first span ends, but runs 3, 2.
  EXPECT_FALSE(a.can_merge(IdSpan(1, 3, 1)));  // other direction

  IdSpan down(1, 9, 7);                          // 9, 8
  EXPECT_TRUE(down.try_merge(IdSpan(1, 7, 5)));  // 7, 6
  EXPECT_EQ(down, IdSpan(1, 9, 5));
  EXPECT_EQ(down.id_start(), ID(1, 9));
  EXPECT_EQ(down.id_last(), ID(1, 6));
  EXPECT_EQ(down.norm_id_start(), ID(1, 6));
  // One past the largest counter, 9 + 1, whichever way the span runs.
  EXPECT_EQ(down.norm_id_end(), ID(1, 10));
  EXPECT_TRUE(down.contains(ID(1, 6)));
  EXPECT_FALSE(down.contains(ID(2, 6)));
}

TEST(IdTest, HashesSpreadSmallIds) {
  std::unordered_set<ID> ids;
  for (PeerID p = 0; p < 50; ++p) {
    for (Counter c = 0; c < 50; ++c) ids.insert(ID(p, c));
  }
  EXPECT_EQ(ids.size(), 2500u);
  EXPECT_EQ(IdHash{}(ID(1, 2)), IdHash{}(ID(1, 2)));
  // Swapping peer and counter must change the hash; a plain xor of the two would make these equal.
  EXPECT_NE(IdHash{}(ID(1, 2)), IdHash{}(ID(2, 1)));
}

}  // namespace
}  // namespace zuvo
