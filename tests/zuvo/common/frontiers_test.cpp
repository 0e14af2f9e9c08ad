/*
 * Exercises a set of ids that holds at most one counter per peer, through pushes, removals,
 * updates after a new change, and copies. State is read back by size, single id, sorted list, text
 * and comparison, so the steps between empty, one and several ids are all covered.
 */
#include "zuvo/common/frontiers.h"

#include <gtest/gtest.h>

namespace zuvo {
namespace {

constexpr PeerID A = 1;
constexpr PeerID B = 2;
constexpr PeerID C = 3;

TEST(FrontiersTest, PushKeepsOneIdPerPeerWithTheLargerCounter) {
  Frontiers f;
  EXPECT_TRUE(f.empty());
  f.push(ID(A, 4));
  f.push(ID(A, 2));
  EXPECT_EQ(f.as_single(), ID(A, 4));

  f.push(ID(C, 1));
  f.push(ID(B, 7));
  f.push(ID(C, 0));
  f.push(ID(C, 3));
  EXPECT_EQ(f.size(), 3u);
  EXPECT_FALSE(f.as_single().has_value());
  // Peers were pushed in the order 1, 3, 2 but come out sorted. Peer 3 saw counters 1, 0 and 3 and
  // keeps 3.
  EXPECT_EQ(f.to_vec(), (std::vector<ID>{ID(A, 4), ID(B, 7), ID(C, 3)}));
  EXPECT_EQ(f.to_string(), "[4@1, 7@2, 3@3]");
  EXPECT_EQ(f.debug_string(), "Frontiers([4@1, 7@2, 3@3])");
}

TEST(FrontiersTest, RemoveNeedsTheExactIdAndShrinksTheShape) {
  Frontiers f{ID(A, 4), ID(B, 7)};
  f.remove(ID(A, 3));  // other counter: kept
  EXPECT_EQ(f.size(), 2u);
  f.remove(ID(A, 4));
  EXPECT_EQ(f.as_single(), ID(B, 7));
  // Shrinking to one id must give the same value as building it directly.
  EXPECT_EQ(f, Frontiers(ID(B, 7)));
  f.remove(ID(B, 7));
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f, Frontiers());
}

TEST(FrontiersTest, UpdateOnNewChange) {
  // Linear history: the frontiers equal the deps and become the new change.
  Frontiers linear{ID(A, 4), ID(B, 7)};
  linear.update_frontiers_on_new_change(ID(A, 9), Frontiers{ID(A, 4), ID(B, 7)});
  EXPECT_EQ(linear, Frontiers(ID(A, 9)));

  // A concurrent change replaces only what it depends on.
  Frontiers concurrent{ID(A, 4), ID(B, 7)};
  // 2@3 depends on 7@2 alone, so 4@1 stays beside it.
  concurrent.update_frontiers_on_new_change(ID(C, 2), Frontiers(ID(B, 7)));
  EXPECT_EQ(concurrent, (Frontiers{ID(A, 4), ID(C, 2)}));

  Frontiers from_empty;
  from_empty.update_frontiers_on_new_change(ID(A, 0), Frontiers());
  EXPECT_EQ(from_empty, Frontiers(ID(A, 0)));
}

TEST(FrontiersTest, CopiesShareUntilWritten) {
  Frontiers a{ID(A, 1), ID(B, 1)};
  Frontiers b = a;
  b.push(ID(C, 5));
  b.remove(ID(A, 1));
  EXPECT_EQ(a, (Frontiers{ID(A, 1), ID(B, 1)}));
  EXPECT_EQ(b, (Frontiers{ID(B, 1), ID(C, 5)}));
  EXPECT_TRUE(a.contains(ID(B, 1)));
  EXPECT_FALSE(a.contains(ID(B, 0)));
}

}  // namespace
}  // namespace zuvo
