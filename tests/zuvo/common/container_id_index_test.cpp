#include "zuvo/common/container_id_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace zuvo {
namespace {

// Random inserts, lookups and removals against an ordered map, with ids that share peers and
// counters (and differ only in kind or root-ness), so that hashes collide in the low bits often
// enough for probing and the backward shift of removals to be exercised.
TEST(ContainerIdIndexTest, AgreesWithAMapThroughInsertsAndRemovals) {
  std::mt19937 rng(7);
  std::vector<ContainerID> ids;  // positions as the index knows them
  std::map<ContainerID, uint32_t> model;
  ContainerIdIndex index;
  auto id_at = [&](uint32_t i) -> const ContainerID& { return ids[i]; };
  auto random_id = [&] {
    const auto kind = ContainerType::from_code(static_cast<uint8_t>(rng() % 3));
    if (rng() % 10 == 0)
      return ContainerID::root(InternalString("r" + std::to_string(rng() % 20)), kind);
    return ContainerID::normal(rng() % 4, static_cast<Counter>(rng() % 400), kind);
  };
  for (int step = 0; step < 20000; ++step) {
    ContainerID id = random_id();
    auto found = index.find(id, id_at);
    auto m = model.find(id);
    ASSERT_EQ(found.has_value(), m != model.end()) << id;
    if (found) {
      ASSERT_EQ(*found, m->second);
    }
    if (rng() % 3 != 0) {
      if (!found) {
        ids.push_back(id);
        index.insert(id, static_cast<uint32_t>(ids.size() - 1));
        model.emplace(id, static_cast<uint32_t>(ids.size() - 1));
      }
    } else {
      ASSERT_EQ(index.erase(id, id_at), m != model.end());
      if (m != model.end()) model.erase(m);
    }
    ASSERT_EQ(index.size(), model.size());
  }
  for (const auto& [id, pos] : model) EXPECT_EQ(index.find(id, id_at), pos);
  // Erasing everything leaves an index that finds nothing and still takes new ids.
  for (const auto& [id, pos] : model) EXPECT_TRUE(index.erase(id, id_at));
  EXPECT_TRUE(index.empty());
  EXPECT_FALSE(index.find(ids.front(), id_at));
  index.insert(ids.front(), 0);
  EXPECT_EQ(index.find(ids.front(), id_at), 0u);
}

}  // namespace
}  // namespace zuvo
