#pragma once
// SnapshotCache: what the snapshot encoder keeps between exports of one document, so that a save
// encodes only what changed since the previous one.
//
// History: a change store holding every change up to `have_`. New changes join their peer's last
// block or start new blocks, and only those blocks are encoded; the stored table carries every
// other block over as the bytes it already holds.
//
// States: the state table as a key-value store, plus where each container sits in it (depth,
// parent and, once known, the children its entry holds). The containers that new changes touch
// are encoded again; children they gained are placed with their subtrees, children they lost are
// taken out with theirs. A document whose cache was never filled (built in memory) or whose
// history was replaced encodes everything once.

#include <optional>
#include <unordered_map>
#include <vector>

#include "zuvo/doc/doc_inner.h"
#include "zuvo/encoding/change_store.h"
#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/encoding/state_entry.h"
#include "zuvo/kv/mem_kv_store.h"

namespace zuvo::encoding {

class SnapshotCache final : public doc::ExportCache {
 public:
  struct Placement {
    uint64_t depth = 1;
    std::optional<ContainerID> parent;
    std::optional<std::vector<ContainerID>> children;  // unknown until first needed
  };

  // The cache of `inner`, made anew when missing or built from another history. The caller holds
  // inner.export_cache_mu.
  static SnapshotCache& of(doc::DocInner& inner);

  // The op-log and state sections of the document as it is now, as the segments the cache
  // holds them in (shared, not copied).
  struct Sections {
    kv::Segments oplog;
    kv::Segments state;
  };
  Result<Sections, ZuvoError> encode(doc::DocInner& inner);

  // Where a loaded entry sits, by the registry index of its container: its depth and the
  // registry index of its parent (-1 for none); `parent` is kNotInTable for containers without
  // an entry.
  struct LoadedPlacement {
    static constexpr int64_t kNotInTable = -2;
    uint64_t depth = 0;
    int64_t parent = kNotInTable;
  };

  // After a snapshot load: the history store keeps its blocks as bytes; `state_table` (when the
  // load installed its states) with the placement of every entry in it.
  void seed(ChangeStore store, kv::Segment state_table, std::vector<LoadedPlacement> loaded);

 private:
  Result<kv::Segments, ZuvoError> encode_history(doc::DocInner& inner,
                                                 std::vector<ContainerID>* touched);
  Result<kv::Segments, ZuvoError> encode_all_states(doc::DocInner& inner);
  Result<kv::Segments, ZuvoError> update_states(doc::DocInner& inner,
                                                const std::vector<ContainerID>& touched);
  // Encodes `id` and the children it holds that are not placed yet, breadth first.
  Result<void, ZuvoError> place_subtree(doc::DocInner& d, const ContainerID& id,
                                        uint64_t depth, std::optional<ContainerID> parent);
  // Takes `id` out of the table with every container placed under it.
  Result<void, ZuvoError> remove_subtree(doc::DocInner& d, const ContainerID& id);
  // The placement of `id`, null when it has no entry. A placement still as loaded moves into
  // placed_ when first asked for.
  Placement* find_placed(doc::DocInner& d, const ContainerID& id);
  // The children of a placed container as its stored entry holds them.
  Result<std::vector<ContainerID>, ZuvoError> stored_children(const ContainerID& id);

  uint64_t epoch_ = 0;
  ChangeStore history_;
  VersionVector have_;
  bool states_known_ = false;
  kv::MemKvStore states_;
  std::unordered_map<ContainerID, Placement, ContainerIDHash> placed_;
  // The placements of a loaded table not asked for yet (a large table keeps them compact: most
  // are never asked for).
  std::vector<LoadedPlacement> loaded_;
};

}  // namespace zuvo::encoding
