#pragma once
// ChangeStore: a document history kept as change blocks of at most ~4096 estimated bytes, keyed
// by the ID of each block's first change. Blocks live in memory (decoded changes) or in the
// stored key-value table (bytes, header parsed on first use, operations decoded only when a
// change is needed). Ops' container indices refer to the store's own container table.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zuvo/encoding/change_block.h"
#include "zuvo/oplog/change_split.h"
#include "zuvo/common/second_thread.h"
#include "zuvo/common/container_id_index.h"
#include "zuvo/common/frontiers.h"
#include "zuvo/common/version_vector.h"
#include "zuvo/doc.h"
#include "zuvo/kv/mem_kv_store.h"

namespace zuvo::encoding {

class ContainerTable {
 public:
  uint32_t reg(const ContainerID& id);
  std::optional<uint32_t> find(const ContainerID& id) const {
    return index_.find(id, [this](uint32_t i) -> const ContainerID& { return ids_[i]; });
  }
  void reserve(size_t n) {
    ids_.reserve(n);
    index_.reserve(n);
  }
  // reg of every id_of(k), k < n, into `out`. Faster than one reg after another for a long run
  // of ids in no particular order: the index's cache lines for later ids are loaded ahead.
  template <typename IdOf>
  void reg_all(size_t n, const IdOf& id_of, std::vector<uint32_t>& out) {
    constexpr size_t kAhead = 8;
    const auto id_at = [this](uint32_t i) -> const ContainerID& { return ids_[i]; };
    out.resize(n);
    for (size_t k = 0; k < n; ++k) {
      if (k + 2 * kAhead < n) index_.prefetch_slot(id_of(k + 2 * kAhead));
      if (k + kAhead < n) index_.prefetch_id(id_of(k + kAhead), id_at);
      out[k] = reg(id_of(k));
    }
  }
  // find of every *id_of(k), begin <= k < end, that is not null, into out[k] (left as it is
  // where id_of gives null), loading the index ahead as reg_all does. Only reads the table, so
  // that several threads may look up ranges at once.
  template <typename IdOf>
  void find_range(size_t begin, size_t end, const IdOf& id_of, std::optional<uint32_t>* out) const {
    constexpr size_t kAhead = 8;
    const auto id_at = [this](uint32_t i) -> const ContainerID& { return ids_[i]; };
    for (size_t k = begin; k < end; ++k) {
      if (k + 2 * kAhead < end)
        if (const ContainerID* ahead = id_of(k + 2 * kAhead)) index_.prefetch_slot(*ahead);
      if (k + kAhead < end)
        if (const ContainerID* ahead = id_of(k + kAhead)) index_.prefetch_id(*ahead, id_at);
      if (const ContainerID* id = id_of(k)) out[k] = find(*id);
    }
  }
  const ContainerID& at(uint32_t i) const { return ids_[i]; }
  size_t size() const { return ids_.size(); }
  const std::vector<ContainerID>& ids() const { return ids_; }
  // Hands the index over (positions in ids(), in order) and leaves the table empty.
  ContainerIdIndex take_index() {
    std::vector<ContainerID>().swap(ids_);
    return std::exchange(index_, ContainerIdIndex());
  }

 private:
  std::vector<ContainerID> ids_;
  ContainerIdIndex index_;
};

struct StoreBlock {
  PeerID peer = 0;
  Counter ctr_start = 0, ctr_end = 0;
  Lamport lamport_start = 0, lamport_end = 0;
  uint32_t estimate = 0;
  bool flushed = false;
  // Decoded changes (ops index the store's container table), or empty while only bytes exist.
  std::optional<std::vector<oplog::Change>> changes;
  std::shared_ptr<const Bytes> bytes;  // the stored encoding, valid while flushed
};

class ChangeStore {
 public:
  ChangeStore();

  ContainerTable& containers() { return containers_; }
  // Empties the container table of a store whose blocks are all bytes (nothing decoded refers
  // to it) and hands its map over.
  ContainerIdIndex take_container_index();
  const ContainerTable& containers() const { return containers_; }

  // `change`'s ops index the store's container table.
  void insert_change(oplog::Change change, bool split, bool local, int64_t merge_interval);
  // Copies every change of `batch` in (its ops index the batch's container list), in ID order.
  void insert_batch(const ChangeBatch& batch, bool split);

  // The change holding `id`, decoding its block if needed.
  Result<std::optional<oplog::Change>, ZuvoError> get_change(ID id);
  // The last change of `peer` whose Lamport is at most `lamport`.
  Result<std::optional<oplog::Change>, ZuvoError> get_change_by_lamport_lte(PeerID peer,
                                                                               Lamport lamport);
  // The whole changes of the span's peer that overlap its counters (either direction), in
  // counter order; callers cut them to the span. An empty span yields nothing.
  Result<std::vector<oplog::Change>, ZuvoError> iter_changes(const IdSpan& span);

  // What undoing an import needs: the version before it and the blocks it is about to extend.
  // Holding a block keeps its old content, since an insertion copies a shared block first.
  struct ImportRecord {
    VersionVector vv;
    std::map<ID, std::shared_ptr<StoreBlock>> extended;
  };
  // Notes, before `change` is inserted, the block it would extend.
  void record_extension(ImportRecord& record, const oplog::Change& change) const;
  // Drops every block starting at or beyond its peer's end in the record and puts the recorded
  // blocks back under their keys.
  void rollback_import(ImportRecord record);

  // Every change, blocks in key order.
  Result<void, ZuvoError> visit_all_changes(const std::function<void(const oplog::Change&)>& f);
  // Whole blocks in key order, as bytes (encoding the ones that are not stored yet).
  Result<void, ZuvoError> visit_block_bytes(const std::function<void(const Bytes&)>& f);
  size_t block_count() const;

  // The op-log table of a snapshot: every block under its 12-byte key, then "vv" and "fr".
  // Only blocks changed since the last call are encoded; blocks stored earlier are carried over
  // as they are, so a store with nothing new returns the bytes it holds. With
  // `drop_decoded`, encoded blocks let go of their decoded changes (decoded again if extended).
  Result<Bytes, ZuvoError> encode_all(const VersionVector& vv, const Frontiers& frontiers,
                                      bool drop_decoded = false);
  // The same table, shared with the store (no copy).
  Result<kv::SharedBytes, ZuvoError> encode_all_shared(const VersionVector& vv,
                                                       const Frontiers& frontiers,
                                                       bool drop_decoded = false);
  // The same table as segments: unchanged blocks stay in the buffers that already hold them.
  Result<kv::Segments, ZuvoError> encode_all_segments(const VersionVector& vv,
                                                      const Frontiers& frontiers,
                                                      bool drop_decoded = false);
  // What a loaded block keeps of the check that decodes it: only its bytes (decoded again when
  // needed), only the changes (for a caller that moves them all out next; the block is written
  // anew when saved), or both (the changes are moved out next, the bytes serve later saves).
  enum class Keep { kBytes, kChanges, kBoth };
  // Sees each block loaded as bytes with the outline its check made (container indices there
  // are the store container table's).
  using BlockVisitor =
      std::function<Result<void, ZuvoError>(const StoreBlock&, const BlockOutline&)>;
  // Loads an op-log table into an empty store, checking every block once. A visitor is called
  // only when the store keeps bytes alone.
  Result<void, ZuvoError> import_all(ByteView bytes, Keep keep = Keep::kBytes,
                                     const BlockVisitor* visit = nullptr);
  // The same for a table in a stretch of a shared buffer, read in place (copied when the
  // segment has no owner). Blocks kept as bytes are checked by `crew` when given: threads that
  // join it share the checks with this one, and the store closes it before returning.
  Result<void, ZuvoError> import_all(kv::Segment table, Keep keep = Keep::kBytes,
                                     const BlockVisitor* visit = nullptr,
                                     SharedJob* crew = nullptr);
  // Moves every change out, blocks in key order, and leaves the store without blocks.
  Result<std::vector<oplog::Change>, ZuvoError> take_all_changes();
  // Moves every change out of blocks that keep their stored bytes too; those blocks stay, as
  // bytes. Blocks without bytes are dropped.
  std::vector<oplog::Change> take_changes_keep_bytes();
  const VersionVector& stored_vv() const { return vv_; }
  const Frontiers& stored_frontiers() const { return frontiers_; }

  uint32_t estimate_of(const oplog::Change& c) const;

 private:
  using BlockPtr = std::shared_ptr<StoreBlock>;
  // Made afresh when needed: a store is moved about, and this looks at its own table.
  oplog::ContainerKindOf kind_of() const {
    return [this](oplog::ContainerIdx i) { return containers_.at(i).container_type().kind(); };
  }
  void insert_piece(oplog::Change change, bool local, int64_t merge_interval);
  Result<void, ZuvoError> ensure_decoded(StoreBlock& b);
  // The block whose counter range holds `id`, decoded or not; null when none does.
  StoreBlock* block_holding(ID id) const;
  // Writes every block changed since the last call, then "vv" and "fr", into the stored table.
  Result<void, ZuvoError> flush_to_table(const VersionVector& vv, const Frontiers& frontiers,
                                         bool drop_decoded);
  Result<void, ZuvoError> decode_into(StoreBlock& b, ByteView bytes);
  Result<BlockPtr, ZuvoError> load_stored(ByteView key, ByteView value);
  Result<void, ZuvoError> load_all();

  ContainerTable containers_;
  std::map<ID, BlockPtr> mem_;
  kv::MemKvStore kv_;
  bool kv_loaded_all_ = true;  // false while the stored table holds blocks not in memory
  VersionVector vv_;
  Frontiers frontiers_;
  // The "vv" and "fr" values the stored table holds, once read or written by a save.
  std::optional<Bytes> written_vv_;
  std::optional<Bytes> written_fr_;
};

// The 12-byte key of a block: peer big-endian, counter big-endian.
Bytes block_key(ID id);
void write_vv(Bytes& out, const VersionVector& vv);
void write_frontiers(Bytes& out, const Frontiers& f);
Result<VersionVector, ZuvoError> read_vv(ByteView bytes);
Result<Frontiers, ZuvoError> read_frontiers(ByteView bytes);

}  // namespace zuvo::encoding
