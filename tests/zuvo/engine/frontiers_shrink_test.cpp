// Reducing ids that include one another to frontiers, through the dependency graph.
#include <gtest/gtest.h>

#include <vector>

#include "zuvo/oplog/frontiers_shrink.h"
#include "zuvo/oplog/oplog.h"

namespace zuvo::oplog {
namespace {

Change change(ID id, Lamport lamport, std::vector<ID> deps, uint32_t atoms) {
  Change c;
  c.id = id;
  c.lamport = lamport;
  c.deps = std::move(deps);
  for (uint32_t k = 0; k < atoms; ++k)
    c.ops.push_back(Op{id.counter + static_cast<Counter>(k), 0,
                       MapSet{InternalString("k"), ZuvoValue(int64_t{k})}});
  return c;
}

TEST(FrontiersShrink, DropsEveryIdThatAnotherKeptIdDependsOn) {
  // A0-A1 <- B0-B1 <- A2; C0 concurrent with everything.
  OpLog log;
  log.add_remote_change(change(ID(1, 0), 0, {}, 2));
  log.add_remote_change(change(ID(2, 0), 2, {ID(1, 1)}, 2));
  log.add_remote_change(change(ID(1, 2), 4, {ID(2, 1)}, 1));
  log.add_remote_change(change(ID(3, 0), 0, {}, 1));

  struct Case {
    std::vector<ID> in;
    Frontiers want;
  };
  const Case cases[] = {
      {{}, Frontiers()},
      {{ID(1, 0)}, Frontiers(ID(1, 0))},
      {{ID(1, 0), ID(1, 1), ID(2, 0), ID(3, 0)}, Frontiers({ID(2, 0), ID(3, 0)})},
      {{ID(2, 1), ID(1, 2)}, Frontiers(ID(1, 2))},             // B1 is an ancestor of A2
      {{ID(1, 2), ID(3, 0), ID(1, 0)}, Frontiers({ID(1, 2), ID(3, 0)})},
      {{ID(1, 1), ID(1, 1)}, Frontiers(ID(1, 1))},             // duplicates
      {{ID(2, 0), ID(9, 4)}, Frontiers({ID(2, 0), ID(9, 4)})},  // an id the log lacks is kept
  };
  for (const Case& c : cases) {
    Frontiers got = shrink_frontiers(log, c.in);
    EXPECT_EQ(got, c.want) << "in: " << Frontiers(c.in).debug_string();
  }
}

}  // namespace
}  // namespace zuvo::oplog
