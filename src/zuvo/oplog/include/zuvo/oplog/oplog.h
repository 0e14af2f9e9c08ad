#pragma once
// OpLog: the history of one document.
//
// Changes are kept per peer in blocks of consecutive changes (at most 4096 estimated bytes a
// block, the unit that the block encoder and the stored table work with). The block of a change
// is found by binary search on counters; its Lamport by offset from the change's first Lamport.
// The version vector and frontiers are kept incrementally and already count the ops of the open
// transaction, which are not in a block until commit.
//
// A history loaded from a snapshot stays as the stored block bytes: each block keeps what its
// header tells (change counters, Lamports, deps), which answers Lamport and dependency questions,
// and its changes are decoded the first time one of them is needed (then kept). Decoding happens
// inside const readers, which may run on two threads at once (one under the op-log lock, one under
// the state lock), so it is serialised by a mutex of its own.
//
// The dependency graph is the set of changes with their deps; the closure of a change's deps
// as a version vector (needed to check the sequence history out at an op's version) is computed
// on demand and memoised per change start.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "zuvo/oplog/change_split.h"
#include "zuvo/oplog/op.h"
#include "zuvo/common/error.h"
#include "zuvo/common/frontiers.h"
#include "zuvo/common/result.h"
#include "zuvo/common/version_vector.h"

namespace zuvo::oplog {

// What a change from elsewhere must satisfy before it may touch a log: ops with at least one
// atom each, consecutive counters starting at the change's id, text that is valid UTF-8 with the
// declared length, and no reserved peer. Returns what is wrong, if anything. `text_checked`:
// the block decoder already checked the inserted text.
std::optional<std::string> check_change(const Change& c, bool text_checked = false);

// What a stored block's header tells of its changes, enough to place ids, Lamports and deps
// without decoding the operations.
struct StoredBlock {
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // the block's encoding
  std::vector<Counter> counters;                      // each change's first counter
  std::vector<Lamport> lamports;                      // each change's Lamport
  std::vector<uint32_t> dep_ends;                     // end of each change's deps in `deps`
  std::vector<ID> deps;
  std::span<const ID> deps_of(size_t i) const {
    const uint32_t b = i == 0 ? 0 : dep_ends[i - 1];
    return std::span<const ID>(deps).subspan(b, dep_ends[i] - b);
  }
  // The index of the change holding `counter` (which the block holds).
  size_t change_at(Counter counter) const {
    return static_cast<size_t>(std::upper_bound(counters.begin(), counters.end(), counter) -
                               counters.begin()) - 1;
  }
};

// Turns a stored block's bytes back into changes whose ops index the document's containers.
// The bytes decoded once already (when the history was loaded), so failing now is a fault of
// the program, not of the input.
using BlockDecoder = std::function<std::optional<std::vector<Change>>(std::span<const uint8_t>)>;

struct ChangesBlock {
  // Decoded changes; empty while a stored block has not been needed yet.
  mutable std::vector<Change> changes;
  // Set while the block is as it was loaded (its header then answers without decoding).
  std::shared_ptr<const StoredBlock> stored;
  uint32_t estimate = 0;
  Counter start = 0, end = 0;  // counter range
  Counter ctr_end() const { return end; }
  Counter ctr_start() const { return start; }
};

class OpLog {
 public:
  OpLog();
  ~OpLog();
  // Moves the history; the source is left empty.
  OpLog(OpLog&& other) noexcept;
  OpLog& operator=(OpLog&& other) noexcept;

  // The kind of a container, which some ops' estimates depend on.
  ContainerKindOf container_kind = [](ContainerIdx) { return ContainerKind::Map; };

  const VersionVector& vv() const { return vv_; }
  const Frontiers& frontiers() const { return frontiers_; }
  bool is_empty() const { return blocks_.empty(); }

  ID next_id(PeerID peer) const { return ID(peer, vv_.get(peer)); }
  Lamport next_lamport() const;
  std::optional<Lamport> lamport_of(ID id) const;
  // The block holding `id` (null if none) and the Lamport of an id inside a given block, for
  // callers asking about many ids of one block in a row.
  const ChangesBlock* block_holding(ID id) const { return block_of(id); }
  Lamport lamport_in(const ChangesBlock& b, ID id) const;
  // Greatest timestamp among the changes holding the given ids (0 if none).
  int64_t max_timestamp_of(const Frontiers& ids) const;

  // Records a local op of the open transaction in the version and frontiers.
  void advance_local(ID first, uint32_t len, std::span<const ID> deps_of_first);

  // Adds a committed or imported change whose prefix is new. `local` picks the merge interval.
  // The change is consumed; when it merges into the previous change its vectors keep their
  // capacity (cleared), so a caller can reuse them.
  void insert_change(Change& change, bool local, int64_t merge_interval);
  // Imported change: updates version and frontiers too.
  void add_remote_change(Change change);

  // Fills an empty log with a whole history loaded from stored blocks, nothing applied anywhere:
  // every op of every peer from counter 0, a block at a time in key order (peer, then counter).
  // Checks what applying the changes one by one would have caught: each change's own form, no
  // holes, deps inside the history with smaller Lamports (so the dependency graph has no cycle
  // and Lamport order is causal), and that `vv` and `frontiers` are the history's own.
  // `head` describes the block's changes as its check read them (the operations are checked
  // there, so that each change holds `lens[i]` atoms of consecutive ops), `bytes` its encoding,
  // which the log keeps. On failure the log is left partly filled; the caller drops it.
  struct LoadedBlockHead {
    PeerID peer = 0;
    std::span<const Counter> counters;  // each change's first counter
    std::span<const uint32_t> lens;     // each change's atoms
    std::span<const Lamport> lamports;
    std::span<const std::vector<ID>> deps;
  };
  Result<void, ZuvoError> load_block(const LoadedBlockHead& head,
                                     std::shared_ptr<const std::vector<uint8_t>> bytes,
                                     uint32_t estimate);
  Result<void, ZuvoError> finish_load(const VersionVector& vv, const Frontiers& frontiers);
  // How stored blocks are decoded when first needed.
  void set_block_decoder(BlockDecoder decoder) { decoder_ = std::move(decoder); }
  // Blocks still kept only as bytes.
  size_t stored_blocks_left() const;
  // Takes over the history of `other` (blocks, version, frontiers); the pending store and the
  // container-kind callback stay.
  void adopt_history(OpLog&& other);
  void clear();
  // Calls f on every change, peers in no particular order, each peer's in counter order.
  template <typename F>
  void for_each_change(F&& f) const {
    for (const auto& [peer, blocks] : blocks_)
      for (const ChangesBlock& blk : blocks)
        for (const Change& c : changes_of(blk)) f(c);
  }

  // Calls f on every change of `peer` that holds counters in [from, to), whole (not cut), in
  // counter order; nothing is copied.
  template <typename F>
  void for_each_change_from(PeerID peer, Counter from, F&& f,
                            Counter to = std::numeric_limits<Counter>::max()) const {
    auto it = blocks_.find(peer);
    if (it == blocks_.end()) return;
    const std::vector<ChangesBlock>& blocks = it->second;
    auto b = std::partition_point(blocks.begin(), blocks.end(),
                                  [&](const ChangesBlock& blk) { return blk.ctr_end() <= from; });
    for (; b != blocks.end() && b->ctr_start() < to; ++b)
      for (const Change& c : changes_of(*b)) {
        if (c.id.counter >= to) return;
        if (c.ctr_end() > from) f(c);
      }
  }

  const Change* find_change(ID id) const;
  // Timestamp of the change holding the peer's latest op (0 when none).
  int64_t last_timestamp(PeerID peer) const {
    auto it = blocks_.find(peer);
    return it == blocks_.end() || it->second.empty() ? 0
                                                     : changes_of(it->second.back()).back().timestamp;
  }
  // Every change (or the cut pieces of it) covering the span of ids, in counter order.
  std::vector<Change> changes_in(PeerID peer, Counter from, Counter to) const;
  // All changes, sorted by (lamport, peer): a causal order.
  std::vector<const Change*> all_changes_causal() const;
  // Version vector of the closure of `deps`.
  VersionVector vv_of_deps(const std::vector<ID>& deps) const;
  // Version vector of everything up to and including `id`.
  VersionVector vv_of_id(ID id) const;
  size_t change_count() const;

  // Remote changes waiting for missing history.
  std::vector<Change> pending;

  // Rollback record of one import: the version before it and, for each peer the import adds to,
  // its block count and a copy of its last block as they were. Undoing removes the blocks the
  // import created and puts the extended block back, so an import costs nothing in proportion
  // to the history. The pending store is not part of it: an import replaces it only on success.
  void begin_import();
  void end_import();  // keeps what was added
  void rollback_import();

 private:
  // The block's changes, decoding a stored block first.
  const std::vector<Change>& changes_of(const ChangesBlock& b) const;
  std::vector<Change>& changes_of(ChangesBlock& b) {
    return const_cast<std::vector<Change>&>(std::as_const(*this).changes_of(b));
  }
  const ChangesBlock* block_of(ID id) const;
  // The first id and the deps of the change holding `id` (which the log holds).
  std::pair<ID, std::span<const ID>> head_of(const ChangesBlock& b, ID id) const;
  // `est`: the change's estimate, which the caller has already computed.
  void insert_piece(Change& change, bool local, int64_t merge_interval, uint32_t est);
  uint32_t estimate_of(const Change& c) const { return oplog::estimate_of(c, container_kind); }
  uint32_t estimate_of(const Op& op) const { return oplog::estimate_of(op, container_kind); }

  struct ImportRecord {
    VersionVector vv;
    Frontiers frontiers;
    std::unordered_map<PeerID, std::pair<size_t, std::optional<ChangesBlock>>> peers;
  };
  void record_peer(PeerID peer);

  std::unordered_map<PeerID, std::vector<ChangesBlock>> blocks_;
  BlockDecoder decoder_;
  // Guards the decoding of stored blocks; `stored_left_` counts blocks not decoded yet, so a log
  // without any skips the lock.
  mutable std::mutex decode_mu_;
  mutable std::atomic<size_t> stored_left_{0};
  // While a history is loaded block by block: what the checks at the end need.
  struct LoadCheck;
  std::unique_ptr<LoadCheck> loading_;
  std::optional<ImportRecord> record_;
  VersionVector vv_;
  Frontiers frontiers_;
  mutable std::unordered_map<ID, VersionVector, IdHash> vv_memo_;
};

}  // namespace zuvo::oplog
