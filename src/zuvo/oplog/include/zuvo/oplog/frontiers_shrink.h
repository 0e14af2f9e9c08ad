#pragma once
// Reducing a set of ids that may include one another (say, the heads of several versions) to the
// frontiers of the version they span.

#include <span>

#include "zuvo/oplog/oplog.h"
#include "zuvo/common/frontiers.h"

namespace zuvo::oplog {

// Ids are taken from the greatest Lamport down; an id that is an ancestor of one already kept
// (or equal to it) is dropped. Ids the log does not hold are kept as they are.
Frontiers shrink_frontiers(const OpLog& log, std::span<const ID> ids);

}  // namespace zuvo::oplog
