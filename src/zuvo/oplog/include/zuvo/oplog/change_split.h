#pragma once
// Block sizes: the op log and the change store keep a history in blocks of consecutive changes
// of one peer, each of at most kMaxBlockSize estimated bytes, and cut a change that does not fit
// into pieces that do.

#include <cstdint>
#include <functional>

#include "zuvo/oplog/op.h"

namespace zuvo::oplog {

inline constexpr uint32_t kMaxBlockSize = 4096;

// The kind of the container an op is on; asked only for the ops whose estimate depends on it.
using ContainerKindOf = std::function<ContainerKind(ContainerIdx)>;

uint32_t estimate_of(const Op& op, const ContainerKindOf& kind_of);
uint32_t estimate_of(const Change& c, const ContainerKindOf& kind_of);

// Cuts `change` into consecutive pieces that each fit a block, handed to `emit` in order. The
// first piece keeps the change's deps, each later one depends on the atom before it. List and
// text inserts are cut inside (text at character boundaries, a single character wider than a
// block standing alone); other ops are never cut.
void split_change(Change change, const ContainerKindOf& kind_of,
                  const std::function<void(Change&&)>& emit);

}  // namespace zuvo::oplog
