#pragma once
// Counts of how list and text merges were carried out on this thread: from a common ancestor
// (only the changes after it replayed, the outcome applied as edits) or by replaying the whole
// history of the containers (the start of history is the ancestor, loading, rollback, or input
// the shorter way cannot explain). For tests that check which way a merge took.

#include <cstdint>

namespace zuvo::doc {

struct SequenceMergeStats {
  uint64_t from_ancestor = 0;
  uint64_t full_replays = 0;
  uint64_t changes_replayed = 0;  // changes visited by merges from an ancestor
};

inline SequenceMergeStats& sequence_merge_stats() {
  thread_local SequenceMergeStats stats;
  return stats;
}

}  // namespace zuvo::doc
