#include "zuvo/oplog/frontiers_shrink.h"

#include <algorithm>
#include <vector>

namespace zuvo::oplog {

Frontiers shrink_frontiers(const OpLog& log, std::span<const ID> ids) {
  if (ids.size() <= 1) return Frontiers(ids);
  struct Item {
    ID id;
    Lamport lamport;
  };
  std::vector<Item> items;
  items.reserve(ids.size());
  for (const ID& id : ids) items.push_back({id, log.lamport_of(id).value_or(0)});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return IdLp(a.id.peer, a.lamport) > IdLp(b.id.peer, b.lamport);
  });
  // Everything the kept ids depend on, themselves included. Lamports grow along every edge of
  // the history, so nothing taken later can be a descendant of an id kept earlier.
  VersionVector covered;
  Frontiers out;
  for (const Item& it : items) {
    if (covered.includes_id(it.id)) continue;
    out.push(it.id);
    covered.merge(log.vv_of_id(it.id));
  }
  return out;
}

}  // namespace zuvo::oplog
