/*
 * Checks a version vector, a map from peer to the end counter known for that peer, against small
 * hand-written vectors. End counters are exclusive: an end of 3 covers counters 0 to 2, and an
 * absent peer equals one with end 0. The ordering, merge and diff checks all build on that rule.
 * Each test makes its own vectors, so no state is shared between them.
 */
#include "zuvo/common/version_vector.h"

#include <gtest/gtest.h>

namespace zuvo {
namespace {

constexpr PeerID A = 1;
constexpr PeerID B = 2;
constexpr PeerID C = 3;

TEST(VersionVectorTest, MissingEntriesCountAsZero) {
  VersionVector vv{{A, 3}, {B, 0}};
  EXPECT_EQ(vv.get(A), 3);
  EXPECT_EQ(vv.get(C), 0);
  EXPECT_EQ(vv, (VersionVector{{A, 3}}));
  EXPECT_EQ(VersionVector{}, (VersionVector{{B, 0}}));
  EXPECT_TRUE(vv.includes_id(ID(A, 2)));
  EXPECT_FALSE(vv.includes_id(ID(A, 3)));
  EXPECT_FALSE(vv.includes_id(ID(B, 0)));
  EXPECT_EQ(vv.get_last(A), 2);
  EXPECT_EQ(vv.get_last(B), std::nullopt);
}

TEST(VersionVectorTest, PartialOrderHasFourOutcomes) {
  struct Case {
    VersionVector left, right;
    std::partial_ordering expected;
  };
  // Ends are compared peer by peer: {A 3, B 1} against {A 4, B 0} is lower at A but higher at B,
  // so neither side includes the other and the result is unordered.
  std::vector<Case> cases = {
      {{{A, 3}}, {{A, 3}, {B, 0}}, std::partial_ordering::equivalent},
      {{}, {}, std::partial_ordering::equivalent},
      {{{A, 3}, {B, 1}}, {{A, 3}}, std::partial_ordering::greater},
      {{{A, 3}}, {{A, 3}, {B, 1}}, std::partial_ordering::less},
      {{{A, 3}}, {{B, 1}}, std::partial_ordering::unordered},
      {{{A, 3}, {B, 1}}, {{A, 4}, {B, 0}}, std::partial_ordering::unordered},
      {{{A, 5}, {C, 2}}, {{A, 4}}, std::partial_ordering::greater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.left.partial_cmp(c.right), c.expected) << c.left << " vs " << c.right;
    // Including the other vector means greater or equivalent, so both less and unordered must give
    // false.
    bool left_includes = c.expected == std::partial_ordering::equivalent ||
                         c.expected == std::partial_ordering::greater;
    EXPECT_EQ(c.left.includes_vv(c.right), left_includes);
  }
}

TEST(VersionVectorTest, MergeAndExtend) {
  VersionVector vv{{A, 3}, {C, 1}};
  vv.merge(VersionVector{{A, 2}, {B, 4}, {C, 5}});
  EXPECT_EQ(vv, (VersionVector{{A, 3}, {B, 4}, {C, 5}}));

  VersionVector ext;
  ext.extend_to_include_end_id(ID(A, 0));  // not positive: nothing to add
  EXPECT_TRUE(ext.empty());
  ext.extend_to_include_end_id(ID(A, 4));
  ext.extend_to_include_end_id(ID(A, 2));  // never lowers
  EXPECT_EQ(ext.get(A), 4);
  ext.extend_to_include_last_id(ID(B, 0));
  EXPECT_EQ(ext.get(B), 1);

  // Entries stay sorted by peer whatever the insertion order.
  VersionVector sorted;
  for (PeerID p : {9, 3, 7, 1}) sorted.set_end(p, 1);
  std::vector<PeerID> peers;
  for (const auto& [peer, end] : sorted) peers.push_back(peer);
  EXPECT_EQ(peers, (std::vector<PeerID>{1, 3, 7, 9}));
}

TEST(VersionVectorTest, DiffListsWhatEachSideLacks) {
  VersionVector left{{A, 5}, {B, 2}};
  VersionVector right{{A, 3}, {B, 4}, {C, 1}};
  VersionVectorDiff d = left.diff(right);
  // Spans are half-open: ends 5 and 3 for A give counters 3 and 4, while C, absent on the left,
  // starts at 0.
  EXPECT_EQ(d.left, (std::vector<IdSpan>{IdSpan(A, 3, 5)}));
  EXPECT_EQ(d.right, (std::vector<IdSpan>{IdSpan(B, 2, 4), IdSpan(C, 0, 1)}));
  EXPECT_EQ(left.sub_iter(right), d.left);
  EXPECT_TRUE(left.diff(left).left.empty());
}

}  // namespace
}  // namespace zuvo
