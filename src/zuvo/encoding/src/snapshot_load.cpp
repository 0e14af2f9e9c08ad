// Loading a snapshot into an empty document, in phases: the state table's entry headers (on a
// second thread for a large table) beside the check of the history, a block at a time; then
// every entry placed in the container list; then the whole installed at once.
#include "zuvo/encoding/snapshot_load.h"

#include <algorithm>
#include <optional>

#include "zuvo/doc/doc_inner.h"
#include "zuvo/encoding/change_store.h"
#include "zuvo/encoding/snapshot_cache.h"
#include "zuvo/encoding/state_entry.h"
#include "zuvo/encoding/value_codec.h"
#include "zuvo/common/second_thread.h"
#include "zuvo/kv/sstable.h"

namespace zuvo::encoding {

using oplog::Change;
using doc::DocInner;

namespace {

ZuvoError corrupt() { return ZuvoError::DecodeDataCorruptionError(); }

// Checks the ids of loaded states against the history: every element must be an insertion
// (or style anchor) of its own container in the log, with the log's Lamport. What replaying
// would find out only by rebuilding everything is not checked.
class StateChecker {
 public:
  // Lamports are causal in a loaded history, so the frontiers hold the greatest.
  StateChecker(const DocInner& doc, doc::StateCheckMemo& memo)
      : doc_(doc), log_(doc.log_for_state_check()), memo_(memo) {
    if (!memo_.next_lamport) memo_.next_lamport = log_.next_lamport();
    next_lamport_ = *memo_.next_lamport;
  }

  // Every id a state holds must be one the history made, with the Lamport the history gave it,
  // and every container it holds must be one that the history created under it (so states
  // cannot make containers hold each other). Only ids, Lamports and creations are compared,
  // which the load gathered and the block headers answer, without decoding operations.
  bool check(const doc::ContainerStateBox& box, uint32_t container) {
    if (box.map) {
      for (const auto& [k, e] : box.map->entries)
        if (!check_map_entry(e.idlp, e.value ? &*e.value : nullptr, container)) return false;
      return true;
    }
    bool ok = true;
    if (box.list) {
      box.list->tree.for_each([&](const state::ListElem& e) {
        if (!ok) return;
        const ContainerID* cid = e.value.as_container();
        if (cid && (cid->is_root() || cid->peer() != e.id.peer || cid->counter() != e.id.counter ||
                    !held_by(*cid, container)))
          ok = false;
        else
          ok = fits(e.id, 1);
      });
      return ok;
    }
    if (box.text) {
      const auto& styles = box.text->styles();
      box.text->tree().for_each([&](const state::TextElem& e) {
        if (!ok) return;
        if (!e.is_anchor())
          ok = fits(e.id, e.unicode);
        else if (!e.is_end)
          ok = fits(styles[e.anchor].id, 1);
        else
          ok = fits(e.id, 1);
      });
      return ok;
    }
    return true;
  }

  // One key of a map: its last write (`value` null for a deletion).
  bool check_map_entry(IdLp idlp, const ZuvoValue* value, uint32_t container) {
    if (log_.vv().get(idlp.peer) <= 0 || idlp.lamport >= next_lamport_) return false;
    const ContainerID* cid = value ? value->as_container() : nullptr;
    if (!cid) return true;
    if (cid->is_root() || cid->peer() != idlp.peer) return false;
    return fits(IdFull(cid->peer(), cid->counter(), idlp.lamport), 1) && held_by(*cid, container);
  }

 private:
  bool fits(IdFull id, uint32_t len) {
    if (id.counter < 0 || static_cast<int64_t>(id.counter) + len > log_.vv().get(id.peer))
      return false;
    // The ids of one state mostly come from a few changes: keep the block found last.
    const oplog::ChangesBlock*& block = memo_.block;
    if (!block || memo_.block_peer != id.peer || id.counter < block->ctr_start() ||
        id.counter >= block->ctr_end()) {
      block = log_.block_holding(id.id());
      memo_.block_peer = id.peer;
      if (!block) return false;
    }
    return log_.lamport_in(*block, id.id()) == id.lamport;
  }
  bool held_by(const ContainerID& child, uint32_t container) const {
    return doc_.history_created_under(child, container);
  }

  const DocInner& doc_;
  const oplog::OpLog& log_;
  doc::StateCheckMemo& memo_;
  Lamport next_lamport_ = 0;
};

// A state-table entry with only its header read (where the container sits); its value is a
// stretch of the copy of the entries the load keeps. Kept small: a large workspace has hundreds
// of thousands.
struct LazyEntry {
  ContainerID id;
  std::optional<ContainerID> parent;
  uint64_t depth = 0;
  size_t value_offset = 0;
  size_t value_size = 0;
};

// Room for what read_entry_heads gathers from a table of `table_size` bytes. Made by the thread
// that loads (a thread of its own would take the room from an allocator arena of its own,
// which the loading thread's heap is not shared with).
struct EntryHeadRoom {
  explicit EntryHeadRoom(size_t table_size) {
    // Values are about twice the compressed table; pages not written to are never touched.
    values->reserve(2 * table_size);
    // A generous guess of the entry count (an entry takes tens of bytes in the compressed
    // table): pages of the reserve that are never written are never touched, where growing
    // would copy every entry.
    heads.reserve(table_size / 16);
  }
  std::shared_ptr<Bytes> values = std::make_shared<Bytes>();
  std::vector<LazyEntry> heads;
};

// The headers of every entry of a state table, in key order, gathered into `room`. `values`
// receives the buffer holding every entry's value, about half the size of the decompressed table
// (keys and block layout are left out), and `owner` what keeps it alive. `frontiers` receives
// the table's own "fr" when present.
Result<std::vector<LazyEntry>, ZuvoError> read_entry_heads(const kv::Segment& table,
                                                           EntryHeadRoom room,
                                                           std::optional<Frontiers>* frontiers,
                                                           ByteView* values_out,
                                                           std::shared_ptr<const void>* owner) {
  ZUVO_ASSIGN_OR_RETURN(std::shared_ptr<const kv::SsTable> sst,
                        kv::SsTable::import_all(table, /*check_checksum=*/false));
  std::shared_ptr<Bytes> values = std::move(room.values);
  std::vector<LazyEntry> out = std::move(room.heads);
  const ByteView fr_key = kv::as_bytes("fr");
  Bytes key;
  for (size_t b = 0; b < sst->block_count(); ++b) {
    ZUVO_ASSIGN_OR_RETURN(
        std::shared_ptr<const kv::Block> block,
        kv::Block::decode(sst->stored_block_owner(b), sst->stored_block(b), sst->block_meta(b)));
    for (size_t i = 0; i < block->len(); ++i) {
      const ByteView value = block->value_at(i);
      if (value.empty()) continue;  // a removed key
      block->key_into(i, key);
      if (std::ranges::equal(ByteView(key), fr_key)) {
        auto f = read_frontiers(value);
        if (!f) return ZuvoError::DecodeError("Decode Frontiers error");
        *frontiers = std::move(*f);
        continue;
      }
      ZUVO_ASSIGN_OR_RETURN(ContainerID id, ContainerID::from_bytes(ByteView(key)));
      LazyEntry& e = out.emplace_back();
      ByteReader r(value);
      ContainerType kind;
      ZUVO_TRY(read_entry_head(r, id, kind, e.depth, e.parent));
      e.id = std::move(id);
      e.value_offset = values->size();
      e.value_size = value.size();
      values->insert(values->end(), value.begin(), value.end());
    }
  }
  *values_out = ByteView(*values);
  *owner = std::move(values);
  return out;
}

// Decodes a block of the loaded history again when one of its changes is needed.
Result<std::vector<Change>, ZuvoError> decode_history_block(const DocInner& doc,
                                                            std::span<const uint8_t> bytes) {
  ZUVO_ASSIGN_OR_RETURN(BlockChanges b, decode_block(ByteView(bytes)));
  std::vector<uint32_t> map;
  map.reserve(b.containers.size());
  for (const ContainerID& id : b.containers) {
    auto idx = doc.find_container(id);
    if (!idx) return corrupt();
    map.push_back(*idx);
  }
  for (Change& c : b.changes)
    for (oplog::Op& op : c.ops) op.container = map[op.container];
  return std::move(b.changes);
}

// Decodes a loaded container's entry on its first use and checks it against the history.
Result<std::unique_ptr<doc::ContainerStateBox>, ZuvoError> decode_loaded_state(
    DocInner& doc, uint32_t container, ByteView value) {
  ZUVO_ASSIGN_OR_RETURN(StateEntry e, decode_entry_value(doc.container_id(container), value, true));
  doc::StateCheckMemo memo;
  StateChecker checker(doc, memo);
  if (!checker.check(*e.state, container)) return corrupt();
  return std::move(e.state);
}

// The live entries of a loaded map's entry, read and checked as `decode_map_state` and
// `StateChecker` do, without building the map's state.
Result<void, ZuvoError> read_loaded_map(const DocInner& doc, uint32_t container, ByteView value,
                                        doc::EncodedMapScratch& scratch) {
  ByteReader r(value);
  // The header was checked when the table was loaded.
  auto kind = r.read_u8();
  auto depth = r.read_varint();
  auto has_parent = r.read_option_flag();
  if (!kind || !depth || !has_parent) return corrupt();
  if (*has_parent) ZUVO_TRY(read_container_id_record(r));
  doc::EncodedMapEntries& live = scratch.live;
  std::vector<std::string_view>& dead = scratch.dead;
  std::vector<PeerID>& peers = scratch.peers;
  ZUVO_TRY(read_map_keys(r, live, dead, scratch.strings_as_views ? &scratch.texts : nullptr));
  ZUVO_TRY(read_peer_table(r, peers));
  StateChecker checker(doc, scratch.memo);
  size_t li = 0, di = 0;
  while (li < live.size() || di < dead.size()) {
    if (li < live.size() && di < dead.size() && live[li].first == dead[di]) return corrupt();
    bool take_live = di == dead.size() || (li < live.size() && live[li].first < dead[di]);
    auto p = r.read_varint();
    auto l = r.read_varint_u32();
    if (!p || !l || *p >= peers.size()) return corrupt();
    const ZuvoValue* v = take_live ? &live[li++].second : (++di, nullptr);
    if (!checker.check_map_entry(IdLp(peers[*p], *l), v, container)) return corrupt();
  }
  if (!r.at_end()) return corrupt();
  return {};
}

// State tables from this size on have their entries read beside the history, and histories
// from this size on are checked by two threads.
constexpr size_t kParallelHeadsMin = 256 * 1024;
constexpr size_t kParallelHistoryMin = 256 * 1024;
// Bytes of stored history per container it names, in histories that make many small
// containers (pages of blocks); histories of a few long texts name far fewer, so the room made
// from this guess is capped.
constexpr size_t kHistoryBytesPerContainer = 64;
constexpr size_t kMostContainersExpected = size_t{1} << 20;

// One load: what the phases hand on to each other.
class SnapshotLoad {
 public:
  SnapshotLoad(ZuvoDoc& doc, const SnapshotSectionViews& s) : doc_(doc), s_(s) {}

  Result<void, ZuvoError> run() {
    if (!doc_.oplog_frontiers().empty())
      return ZuvoError::DecodeError("decode_snapshot: oplog frontiers must be empty before import");
    if (doc_.oplog_vv().size() != 0)
      return ZuvoError::DecodeError("decode_snapshot: cannot import snapshot into a non-empty doc");
    Result<void, ZuvoError> history_read = read_heads_and_history();
    // A damaged state table is reported first, as if it had been read first.
    ZUVO_TRY(heads_read_);
    ZUVO_TRY(history_read);
    ZUVO_TRY(place_entries());
    return install();
  }

 private:
  using LoadedPlacement = SnapshotCache::LoadedPlacement;

  // The state table's entry headers and the history's check. A large table has its headers read
  // on a second thread while this one checks the history; the two share nothing but the
  // history's block checks, which that thread then helps with, until both are done.
  Result<void, ZuvoError> read_heads_and_history() {
    bool heads_here = false;
    if (s_.state && !s_.state->empty()) {
      if (s_.owner) {
        state_table_ = {s_.owner, *s_.state};
      } else {
        state_table_.owner = std::make_shared<const Bytes>(s_.state->begin(), s_.state->end());
        state_table_.bytes = ByteView(*state_table_.owner);
      }
      heads_room_.emplace(state_table_.bytes.size());
      heads_here = true;
    }
    const bool heads_there = heads_here && state_table_.bytes.size() >= kParallelHeadsMin;
    SharedJob crew;
    std::optional<SecondThread> helper;
    if (heads_there || s_.oplog.size() >= kParallelHistoryMin) {
      helper.emplace([this, &crew, heads_there] {
        if (heads_there) read_heads();
        crew.join();
      });
      // No thread to be had: everything is done here.
      if (helper->started() && heads_there) heads_here = false;
    }
    if (heads_here) read_heads();
    Result<void, ZuvoError> history_read =
        load_history(helper && helper->started() ? &crew : nullptr);
    crew.close();  // lets the helper go if the history failed before its blocks were shared out
    if (helper) helper->join();
    return history_read;
  }

  void read_heads() {
    auto r = read_entry_heads(state_table_, std::move(*heads_room_), &state_frontiers_,
                              &entry_values_, &entry_owner_);
    if (r)
      entries_ = std::move(*r);
    else
      heads_read_ = r.error();
  }

  // The history is checked a block at a time and kept as the blocks' bytes. What the load needs
  // of the operations is gathered on the way: which containers they touch, and which containers
  // they create under which.
  Result<void, ZuvoError> load_history(SharedJob* crew) {
    {
      // Room for as many containers as a history of this size usually names: growing the table
      // a step at a time would copy it and rebuild its index at every step.
      const size_t expected =
          std::min(s_.oplog.size() / kHistoryBytesPerContainer, kMostContainersExpected);
      store_.containers().reserve(expected);
      touched_.reserve(expected);
      children_.reserve(expected);
    }
    ChangeStore::BlockVisitor visit = [this](const StoreBlock& b,
                                             const BlockOutline& o) -> Result<void, ZuvoError> {
      const BlockHeader& h = o.header;
      ZUVO_TRY(
          log_.load_block({h.peer(), h.counters, h.lens, h.lamports, h.deps}, b.bytes, b.estimate));
      for (uint32_t c : o.op_containers) {
        if (c >= touched_.size()) touched_.resize(c + 1, false);
        touched_[c] = true;
      }
      for (const BlockOutline::Child& c : o.children) {
        const bool listed = c.index != BlockOutline::Child::kNotNamed;
        children_.push_back(
            {c.id, c.container, listed ? c.index : doc::SnapshotChild::kNotListed});
      }
      return {};
    };
    ZUVO_TRY(store_.import_all(kv::Segment{s_.owner, s_.oplog}, ChangeStore::Keep::kBytes, &visit,
                               crew));
    // This engine keeps no shallow histories, so a shallow root has no start frontiers here.
    if (!s_.shallow.empty())
      return ZuvoError::DecodeError("decode_snapshot: shallow root frontiers are missing");
    return log_.finish_load(store_.stored_vv(), store_.stored_frontiers());
  }

  // Every entry's container gets its place in the list, which the store's table orders: first
  // the containers the history names, then those only the state table names. Entries must be
  // one per container, with depths falling by one towards the root (so parent links cannot
  // loop), and name containers the history made.
  Result<void, ZuvoError> place_entries() {
    ContainerTable& table = store_.containers();
    // Every entry's container and parent are looked up first. The containers not found are then
    // added in key order, and the parents not found are looked up again.
    const size_t entry_count = entries_.size();
    std::vector<std::optional<uint32_t>> found(entry_count), parent_index(entry_count);
    const auto id_of = [&](size_t k) -> const ContainerID* { return &entries_[k].id; };
    const auto parent_of = [&](size_t k) -> const ContainerID* {
      return entries_[k].parent ? &*entries_[k].parent : nullptr;
    };
    table.find_range(0, entry_count, id_of, found.data());
    table.find_range(0, entry_count, parent_of, parent_index.data());
    std::vector<uint32_t> entry_index(entry_count);
    for (size_t k = 0; k < entry_count; ++k)
      entry_index[k] = found[k] ? *found[k] : table.reg(entries_[k].id);
    found = {};
    for (size_t k = 0; k < entry_count; ++k)
      if (entries_[k].parent && !parent_index[k]) parent_index[k] = table.find(*entries_[k].parent);
    list_.reserve(table.size());
    for (const ContainerID& id : table.ids()) list_.push_back({id, -1, 0, nullptr, {}, false});
    std::vector<int64_t> depth_of(list_.size(), -1);
    for (size_t k = 0; k < entry_count; ++k) {
      int64_t& d = depth_of[entry_index[k]];
      if (d >= 0) return corrupt();
      d = static_cast<int64_t>(std::min<uint64_t>(entries_[k].depth, INT64_MAX));
    }
    // A state table at another version than the history cannot be installed as it is: every
    // container is then rebuilt from the history. States are decoded (and checked against the
    // history) when first read.
    use_states_ = !state_frontiers_ || *state_frontiers_ == log_.frontiers();
    // Where each installed entry sits (by list index until the registry's are known), for the
    // next save to start from.
    if (use_states_ && state_table_.owner) placed_.resize(list_.size());
    // Entries come in key order and containers in the order the history named them, so the
    // containers and parents a few entries ahead are fetched early: most of the pass is
    // otherwise spent waiting on memory.
    constexpr size_t kPlaceAhead = 8;
    for (size_t k = 0; k < entry_count; ++k) {
      if (k + kPlaceAhead < entry_count) {
        __builtin_prefetch(&list_[entry_index[k + kPlaceAhead]], 1);
        if (!placed_.empty()) __builtin_prefetch(&placed_[entry_index[k + kPlaceAhead]], 1);
        if (const auto& p = parent_index[k + kPlaceAhead]) __builtin_prefetch(&depth_of[*p]);
      }
      const LazyEntry& e = entries_[k];
      doc::SnapshotContainer& c = list_[entry_index[k]];
      if (e.parent) {
        const std::optional<uint32_t> p = parent_index[k];
        if (!p || depth_of[*p] < 0 || depth_of[*p] + 1 != static_cast<int64_t>(e.depth))
          return corrupt();
        c.parent = *p;
      }
      c.depth = static_cast<uint32_t>(std::min<uint64_t>(e.depth, UINT32_MAX));
      if (!e.id.is_root() && !log_.vv().includes_id(ID(e.id.peer(), e.id.counter())))
        return corrupt();
      if (use_states_) c.encoded = entry_values_.subspan(e.value_offset, e.value_size);
      if (!placed_.empty()) placed_[entry_index[k]] = {e.depth, c.parent};
    }
    for (size_t i = 0; i < touched_.size() && i < list_.size(); ++i)
      list_[i].from_history = touched_[i] && list_[i].encoded.data() == nullptr;
    entries_ = {};
    return {};
  }

  // The containers, history and entries go into the document at once; the encoder's cache
  // starts from the loaded tables, so that the next save writes what did not change as it is.
  Result<void, ZuvoError> install() {
    DocInner& inner = *doc_.inner();
    std::vector<uint32_t> registry_index;
    ZUVO_TRY(inner.load_snapshot(std::move(list_), std::move(children_), std::move(log_),
                                 &decode_history_block,
                                 {std::move(entry_owner_), &decode_loaded_state, &read_loaded_map},
                                 store_.take_container_index(), &registry_index));
    if (!placed_.empty()) {
      std::vector<LoadedPlacement> by_registry(inner.registry_size());
      for (size_t i = 0; i < placed_.size(); ++i) {
        if (placed_[i].parent == LoadedPlacement::kNotInTable) continue;
        const int64_t parent =
            placed_[i].parent >= 0 ? static_cast<int64_t>(registry_index[placed_[i].parent]) : -1;
        by_registry[registry_index[i]] = {placed_[i].depth, parent};
      }
      placed_ = std::move(by_registry);
    }
    std::lock_guard<std::mutex> lock(inner.export_cache_mu);
    SnapshotCache::of(inner).seed(std::move(store_),
                                  use_states_ ? std::move(state_table_) : kv::Segment{},
                                  std::move(placed_));
    return {};
  }

  ZuvoDoc& doc_;
  const SnapshotSectionViews& s_;
  // The state table: owned by the snapshot's buffer when it may be kept, else a copy.
  kv::Segment state_table_;
  std::optional<EntryHeadRoom> heads_room_;
  Result<void, ZuvoError> heads_read_;
  std::vector<LazyEntry> entries_;  // headers only
  std::optional<Frontiers> state_frontiers_;
  std::shared_ptr<const void> entry_owner_;
  ByteView entry_values_;  // what entry_owner_ keeps: the entries' values
  ChangeStore store_;
  oplog::OpLog log_;
  std::vector<bool> touched_;                      // by store container index
  std::vector<doc::SnapshotChild> children_;  // parents by store container index
  std::vector<doc::SnapshotContainer> list_;
  bool use_states_ = false;
  std::vector<LoadedPlacement> placed_;
};

}  // namespace

Result<void, ZuvoError> decode_snapshot_inner(ZuvoDoc& doc, const SnapshotSectionViews& s) {
  return SnapshotLoad(doc, s).run();
}

Result<void, ZuvoError> decode_snapshot_inner(ZuvoDoc& doc, const SnapshotSections& s) {
  SnapshotSectionViews v{ByteView(s.oplog), std::nullopt, ByteView(s.shallow), nullptr};
  if (s.state) v.state = ByteView(*s.state);
  return decode_snapshot_inner(doc, v);
}

}  // namespace zuvo::encoding
