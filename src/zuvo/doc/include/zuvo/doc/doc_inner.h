#pragma once
// DocInner: the document behind every ZuvoDoc handle.
//
// Locks, in rank order: the transaction slot (1), the op log (2), the document state (3), the
// container registry and configuration (4). An edit takes 1, 2, 3; a read takes 3 (and 4);
// commit and import take 1, 2, 3.
//
// Local edits are applied to the state at once (straight into the balanced container states),
// appended to the open transaction (merging with the previous op when it continues it) and
// counted in the log's version vector; commit turns the transaction into a Change that extends
// the previous change when can_merge_right allows. Nothing on this path walks history.
//
// Remote list and text ops are applied directly when their container is at exactly the author's
// version (no op the author had not seen touched it: the usual case for sync, and for concurrent
// edits of different containers); otherwise the containers are brought up to date through the
// sequence history (seq_replay.cpp), which checks each op out at its author's version: only the
// changes after the common ancestor of the state's version and the new one are replayed, over a
// placeholder for the content at the ancestor, and the outcome is applied to the state as edits
// (the whole history is replayed where that cannot apply). Maps merge by last-writer-wins on IdLp
// in any order. A failed import restores the log and registry and
// rebuilds the states it touched from the restored history. A text that is empty when an import
// begins (a fresh document's) is built from the imported edits in a TextBuilder and installed once.
//
// Its parts: the transaction slot (doc_transaction.cpp), the container registry
// (doc_registry.cpp), the op log, the container states and, after a snapshot load, the states
// not built yet (doc_lazy_state.cpp); importing and exporting history is doc_import.cpp.
//
// A document loaded from a snapshot starts with next to nothing decoded: the history stays as its
// stored blocks (decoded a block at a time when a change is needed), each container's state stays
// as its encoded entry until first read or edited, and the containers that no entry describes
// (no longer reachable) are built from the history the first time one of them is needed.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zuvo/doc/ranked_mutex.h"
#include "zuvo/oplog/oplog.h"
#include "zuvo/state/container_states.h"
#include "zuvo/state/text_state.h"
#include "zuvo/common/bytes.h"
#include "zuvo/common/container_id_index.h"
#include "zuvo/doc.h"

namespace zuvo::doc {

using oplog::Change;
using oplog::ChangesBlock;
using oplog::Op;
using oplog::OpContent;
using oplog::OpLog;
using oplog::TextArena;
using state::ListState;
using state::MapState;
using state::TextState;

struct ContainerInfo {
  ContainerID id;
  int64_t parent = -1;
  uint32_t depth = 0;
  bool removed = false;  // no longer held by its parent
};

struct ContainerStateBox {
  ContainerType type;
  std::unique_ptr<MapState> map;
  std::unique_ptr<ListState> list;
  std::unique_ptr<TextState> text;
};

// A container of a snapshot being loaded.
struct SnapshotContainer {
  ContainerID id;
  int64_t parent = -1;                       // index into the same list
  uint32_t depth = 0;                        // 1 for a root; orders the parent links
  std::unique_ptr<ContainerStateBox> state;  // absent when the snapshot holds no state for it
  // Or the container's entry in the snapshot's state table, decoded on first use.
  ByteView encoded;
  // Or, without either, whether the history touches it: its state is then built from the
  // history when first needed.
  bool from_history = false;
};

// A container that an op of the loaded history creates, and the index (in the loaded list) of
// the container that op acts on, its parent.
struct SnapshotChild {
  static constexpr uint32_t kNotListed = UINT32_MAX;
  ContainerID id;
  uint32_t parent = 0;
  uint32_t index = kNotListed;  // the child's own index in the loaded list, when known
};

// Decodes a stored history block's bytes into changes whose ops index the document's registry
// (every container the block names is registered by then).
using HistoryBlockDecoder = Result<std::vector<Change>, ZuvoError> (*)(const DocInner& doc,
                                                                       std::span<const uint8_t>);

// Turns a loaded snapshot's container entry into the container's state, checking it against
// the document's history (called with the state lock held). An error means the entry does not
// describe a state of this history.
using EncodedStateDecoder = Result<std::unique_ptr<ContainerStateBox>, ZuvoError> (*)(
    DocInner& doc, uint32_t container, ByteView entry);

// The live entries of a map, in key order; keys point into the entry they were read from.
using EncodedMapEntries = std::vector<std::pair<std::string_view, ZuvoValue>>;
using EncodedMapVisitor = std::function<void(std::string_view key, const ZuvoValue& value)>;

// What checking states against the history may keep from one state to the next while the log
// does not change (the state lock held throughout): the log's next Lamport and the history block
// found last. Cleared whenever the lock may have been let go.
struct StateCheckMemo {
  std::optional<Lamport> next_lamport;
  const ChangesBlock* block = nullptr;
  PeerID block_peer = 0;
};

// What reading loaded maps one after another reuses: `live` receives the entries read last.
struct EncodedMapScratch {
  EncodedMapEntries live;
  // When set, string values are not copied out of the entry: their item of `live` holds no
  // value, and the same item of `texts` views the string in the entry, which stays valid while
  // the container is not decoded. Every other item of `texts` is empty.
  bool strings_as_views = false;
  std::vector<std::optional<std::string_view>> texts;
  std::vector<std::string_view> dead;
  std::vector<PeerID> peers;
  StateCheckMemo memo;
};

// Reads the live entries of a loaded map's container entry into `scratch.live` without building
// its state, with the same checks against the history as the decoder (called with the state lock
// held).
using EncodedMapReader = Result<void, ZuvoError> (*)(const DocInner& doc, uint32_t container,
                                                     ByteView entry, EncodedMapScratch& scratch);

// The container entries of a loaded snapshot that no one has read yet, what keeps their bytes
// alive, and their readers.
struct EncodedStates {
  std::shared_ptr<const void> owner;
  EncodedStateDecoder decoder = nullptr;
  EncodedMapReader map_reader = nullptr;
};

struct Transaction {
  PeerID peer = 0;
  Counter start_counter = 0, next_counter = 0;
  Lamport start_lamport = 0, next_lamport = 0;
  std::vector<ID> frontiers;
  std::vector<Op> ops;
  CommitOptions options;
  int64_t latest_dep_timestamp = 0;
};

// What the snapshot encoder keeps between exports of one document (encoded history blocks and
// container entries), so that saving again encodes only what changed. Owned by the document,
// filled and read by the encoder only.
struct ExportCache {
  virtual ~ExportCache() = default;
};

// Changes for an import, owned: the ops' container indices refer to `containers`.
// `text_checked`: every inserted text is known to be valid UTF-8 of its declared length (the
// block decoder checks it as it reads).
struct ImportBatch {
  std::vector<ContainerID> containers;
  std::vector<Change> changes;
  bool text_checked = false;
};

// The open transaction and what the next one starts from (transaction lock).
struct TransactionSlot {
  std::optional<Transaction> open;
  // Set by a local commit: what the next transaction starts from (next Lamport, latest
  // dependency timestamp), so that reopening needs no lookup in the history. Cleared by import.
  struct NextHint {
    Lamport lamport;
    int64_t timestamp;
  };
  std::optional<NextHint> next_hint;
  // Buffers of the last committed transaction, reused by the next one.
  std::vector<ID> spare_deps;
  std::vector<Op> spare_ops;
  bool state_has_ops = false;  // the state holds uncommitted ops
};

// Every container the document knows, by registry index (registry lock), with what the loaded
// history created under which container.
struct ContainerRegistry {
  std::vector<ContainerInfo> containers;
  ContainerIdIndex index;  // positions in `containers`
  // The id at a position of `containers`, for `index`.
  auto id_at() const {
    return [this](uint32_t i) -> const ContainerID& { return containers[i].id; };
  }
  // While an import runs: the parent links it set on containers registered before it.
  struct Undo {
    uint32_t idx;
    int64_t parent;
    uint32_t depth;
  };
  std::vector<Undo>* undo = nullptr;

  // The containers the loaded history created, grouped by the registry index of the container
  // it created them under, each group sorted: those of container i are
  // created[created_begin[i], created_begin[i + 1]). Checking a loaded state's child then
  // needs no lookup of the child's id. Written only by a load, under the state lock.
  struct CreatedChild {
    PeerID peer;
    Counter counter;
    ContainerType type;
    uint32_t index;  // in the registry
  };
  std::vector<uint32_t> created_begin;
  std::vector<CreatedChild> created;
  // The entry of `child` among those created under `container`, if any.
  const CreatedChild* find_created(const ContainerID& child, uint32_t container) const;
  // Fills created_begin and created from `created_under` (by registry index: the container the
  // history created it under, or -1).
  void group_created_children(const std::vector<int64_t>& created_under);
};

// The containers of a loaded snapshot whose states are not built yet (state lock): entries
// still encoded, and containers with no entry that wait for the history to build them.
struct LazyStates {
  // Entries of the loaded snapshot not decoded yet (empty views for the others); while a
  // container's entry is still here, its children are the containers the table placed under it.
  std::vector<ByteView> encoded;
  std::vector<bool> placed_by_table;
  size_t encoded_left = 0;
  EncodedStates source;
  // The loaded map read last through visit_encoded_map, as read (readers look up several keys
  // of one map in a row). Valid while that map is still encoded.
  static constexpr uint32_t kNoMap = UINT32_MAX;
  uint32_t peeked_map = kNoMap;
  EncodedMapScratch peeked;
  // Maps read from their entries once already: a map read again later is decoded, so that a
  // one-time walk builds no states while maps in use end up decoded as before.
  std::vector<bool> peeked_before;
  // Loaded containers with no entry whose states the history has not built yet.
  std::vector<bool> from_history;
  size_t from_history_left = 0;

  bool has_encoded(uint32_t idx) const {
    return idx < encoded.size() && encoded[idx].data() != nullptr;
  }
  bool waits_for_history(uint32_t idx) const {
    return idx < from_history.size() && from_history[idx];
  }
};

class DocInner : public std::enable_shared_from_this<DocInner> {
 public:
  DocInner();
  ~DocInner();

  // Configuration (atomics: a change takes effect at the next commit).
  std::atomic<bool> record_timestamp{false};
  std::atomic<int64_t> merge_interval{1000};
  std::atomic<bool> detached_editing{false};
  std::atomic<bool> auto_commit{false};
  std::atomic<bool> detached{false};
  StyleConfigMap style_config() const;
  void set_style_config(StyleConfigMap c);

  PeerID peer() const { return peer_.load(); }
  Result<void, ZuvoError> set_peer(PeerID peer);

  void start_auto_commit();
  void commit(const CommitOptions& opts, bool renew, bool keep_options);
  void barrier(const std::function<void()>& f);

  VersionVector vv();
  Frontiers frontiers();
  // Whether changes from earlier imports wait for missing history.
  bool has_pending();
  ID next_id(PeerID peer);

  // Registry.
  uint32_t register_container(const ContainerID& id, int64_t parent);
  std::optional<uint32_t> find_container(const ContainerID& id) const;
  ContainerID container_id(uint32_t idx) const;
  ContainerType container_type(uint32_t idx) const;
  bool is_alive(uint32_t idx) const;
  template <typename F>
  void for_each_root(F&& f) const {
    RankedGuard g(registry_mu_);
    for (uint32_t i = 0; i < registry_.containers.size(); ++i)
      if (registry_.containers[i].id.is_root()) f(registry_.containers[i].id, i);
  }

  // Edits: run `f` with the transaction open and the log and state locked. f emits ops through
  // apply_local_op.
  // A non-owning callable reference: the edit path allocates nothing for its callback.
  class EditFn {
   public:
    template <typename F>
    EditFn(F&& f)  // NOLINT: implicit on purpose
        : obj_(static_cast<void*>(&f)), call_([](void* o, DocInner& d) -> Result<void, ZuvoError> {
            return (*static_cast<std::remove_reference_t<F>*>(o))(d);
          }) {}
    Result<void, ZuvoError> operator()(DocInner& d) const { return call_(obj_, d); }

   private:
    void* obj_;
    Result<void, ZuvoError> (*call_)(void*, DocInner&);
  };
  Result<void, ZuvoError> edit(uint32_t container, const EditFn& f);
  Result<void, ZuvoError> apply_local_op(uint32_t container, OpContent content);
  // The ID the next local op will get (valid inside edit).
  ID next_op_id() const { return ID(txns_.open->peer, txns_.open->next_counter); }
  TextArena& arena() { return arena_; }

  // Read access (state lock held during f).
  template <typename F>
  auto read(F&& f) {
    RankedGuard g(state_mu_);
    return f(*this);
  }
  ContainerStateBox& state(uint32_t idx);
  // For a map still held as its loaded entry: calls `f` on its live entries, read straight from
  // the entry, and returns true. Reading a few keys of many maps (a walk over every block of a
  // workspace) then builds no map state. False, with nothing called, when the map is decoded
  // already, came without an entry, or its entry does not read (decoding it then decides).
  bool visit_encoded_map(uint32_t idx, const EncodedMapVisitor& f);
  // For a map still held as its loaded entry: reads its live entries into `scratch.live` and
  // returns true, leaving the entry for later readers. False as visit_encoded_map. The scratch's
  // memo must be clear, or left by reads under the same hold of the state lock.
  bool read_encoded_map(uint32_t idx, EncodedMapScratch& scratch);
  // The same for a container the caller knows to be a map. It takes no lock and changes
  // nothing, so several threads may read maps this way at once while the state lock is held
  // for them and nothing else happens to the document.
  bool read_encoded_map_of_map(uint32_t idx, EncodedMapScratch& scratch) const;
  // Whether the container's state is built (read or edited since the load).
  bool has_built_state(uint32_t idx) const { return idx < states_.size() && states_[idx]; }
  // A hint that the loaded entry of `idx` is read soon: walks over many small entries spend
  // most of their time waiting for each entry's first bytes.
  void prefetch_encoded(uint32_t idx) const {
    if (!has_encoded_state(idx)) return;
    const uint8_t* entry = lazy_.encoded[idx].data();
    __builtin_prefetch(entry);
    if (lazy_.encoded[idx].size() > 64) __builtin_prefetch(entry + 64);
  }
  ZuvoValue value_of(uint32_t idx, bool deep);
  // Deepest container nesting a deep value follows.
  static constexpr size_t kMaxDeepValueDepth = 512;

  // Fills an empty document from a snapshot without applying its history: `containers` join the
  // registry, their states are installed as they are, `children` are placed under their parents,
  // and `log` (stored blocks, decoded through `blocks` when needed) becomes the history.
  // Containers that the history touches but that come without a state are rebuilt from the
  // history when first needed. On failure the document is empty again. Containers that come
  // with an encoded entry (`SnapshotContainer::encoded`) are decoded through `encoded.decoder`
  // when first read or edited.
  // `index` (optional) maps every container of the list to its place in it; a document with no
  // container registered yet takes it as its registry's map. `registry_index` (optional)
  // receives the registry index of each container of the list.
  Result<void, ZuvoError> load_snapshot(std::vector<SnapshotContainer> containers,
                                        std::vector<SnapshotChild> children, OpLog log,
                                        HistoryBlockDecoder blocks, EncodedStates encoded = {},
                                        ContainerIdIndex index = {},
                                        std::vector<uint32_t>* registry_index = nullptr);
  // Whether the loaded history created `child` under the container at registry index
  // `container` (false for roots and for containers the loaded history did not create).
  // Containers registered so far.
  size_t registry_size() const {
    RankedGuard g(registry_mu_);
    return registry_.containers.size();
  }
  bool history_created_under(const ContainerID& child, uint32_t container) const {
    return registry_.find_created(child, container) != nullptr;
  }
  // The registry index of `id`, registering it if needed, for a container value read from the
  // container at `holder`: a child the loaded history created there is found without a lookup.
  uint32_t child_index(const ContainerID& id, uint32_t holder);
  // History blocks of the loaded snapshot not decoded yet.
  size_t stored_history_blocks_left() const { return oplog_.stored_blocks_left(); }
  // The history, for checking a state being decoded (state lock held: every change to the log
  // happens under it too).
  const OpLog& log_for_state_check() const { return oplog_; }
  // How many loaded containers have not been read or edited yet (state lock held).
  size_t encoded_states_left() const { return lazy_.encoded_left; }

  // The changes `from` lacks; with `vv`/`frontiers`, also the log's version they lead to, read
  // under the same lock.
  ChangeBatch export_changes(const VersionVector& from, VersionVector* vv = nullptr,
                             Frontiers* frontiers = nullptr);
  Result<ImportStatus, ZuvoError> import_changes(const ChangeBatch& batch);
  // Changes handed over whole, so an import takes them without a copy.
  Result<ImportStatus, ZuvoError> import_batch(ImportBatch batch);
  std::vector<ChangeInfo> change_infos();

  // The encoder's cache and its lock (taken before any of the ranked locks).
  std::mutex export_cache_mu;
  std::unique_ptr<ExportCache> export_cache;
  // Changes whenever the history is replaced wholesale (a snapshot load, even a failed one):
  // whatever a cache built from the earlier history is stale.
  uint64_t history_epoch() const { return history_epoch_.load(); }
  // Changes whenever the content may have changed (an edit, an import, a load, a rebuild, new
  // text styles), to a number no document of the process has had: readers may keep what they
  // derived from the content for as long as it stays the same.
  uint64_t content_version() const { return content_version_.load(std::memory_order_acquire); }
  void content_may_change() {
    content_version_.store(next_content_version(), std::memory_order_release);
  }
  std::shared_ptr<const Change> change_at(ID id);

 private:
  friend class ImportRun;
  friend class SnapshotInstall;

  void open_txn_locked();
  ZuvoValue value_of(uint32_t idx, bool deep, std::vector<uint32_t>& path);
  Result<void, ZuvoError> apply_to_state(const Op& op, IdFull id);
  void register_children(const Op& op);
  void mark_removed(const ZuvoValue& v);
  void recompute_removed();
  // Rebuilds the states of the given list/text containers from the whole history.
  Result<void, ZuvoError> replay_sequences(const std::unordered_set<uint32_t>& containers);
  // Brings list/text containers whose states are at older versions (container -> its state's
  // version, each included in the log's) up to the log's version, replaying only the changes
  // after their common ancestor where it can.
  Result<void, ZuvoError> merge_sequences(const std::unordered_map<uint32_t, VersionVector>& olds);
  // Rebuilds the given containers' states from the whole history.
  Result<void, ZuvoError> rebuild_states(const std::unordered_set<uint32_t>& containers);
  // Drops a container's state (decoded or still encoded).
  void reset_state(uint32_t idx);
  bool has_encoded_state(uint32_t idx) const { return lazy_.has_encoded(idx); }
  // Decodes a container's entry from the loaded snapshot into its state; an entry that does not
  // fit the history is rebuilt from the history instead.
  void decode_encoded_state(uint32_t idx);
  // Before an import adds changes to the log: the containers its ops touch are decoded, so that
  // every encoded entry is read against exactly the history it was saved with.
  void decode_encoded_states_of(std::span<const uint32_t> containers);
  void drop_encoded_states();
  bool from_history(uint32_t idx) const { return lazy_.waits_for_history(idx); }
  // Builds every loaded container still waiting for its history-made state, in one pass over the
  // history (first needing one is a sign that more will follow).
  void build_states_from_history();

  RankedMutex txn_mu_{1};
  RankedMutex oplog_mu_{2};
  RankedMutex state_mu_{3};
  mutable RankedMutex registry_mu_{4};

  std::atomic<PeerID> peer_;
  std::atomic<uint64_t> history_epoch_{0};
  static uint64_t next_content_version();
  std::atomic<uint64_t> content_version_{next_content_version()};
  TransactionSlot txns_;
  OpLog oplog_;
  TextArena arena_;
  ContainerRegistry registry_;
  std::vector<std::unique_ptr<ContainerStateBox>> states_;
  LazyStates lazy_;
  // register_container with the registry lock held.
  uint32_t register_locked(const ContainerID& id, int64_t parent);
  // What register_locked does to the container at `idx`, already registered: links it under
  // `parent` when it has no parent yet.
  void link_registered_locked(uint32_t idx, int64_t parent);
  StyleConfigMap style_config_ = StyleConfigMap::default_rich_text_config();
};

// Moves the document's content version on now and again when it goes: a reader that saw the
// version move while it read knows that it read during the change.
class ContentChange {
 public:
  explicit ContentChange(DocInner& doc) : doc_(doc) { doc_.content_may_change(); }
  ~ContentChange() { doc_.content_may_change(); }
  ContentChange(const ContentChange&) = delete;
  ContentChange& operator=(const ContentChange&) = delete;

 private:
  DocInner& doc_;
};

}  // namespace zuvo::doc
