#pragma once
// The sequence history of list and text containers, which merges replay changes through (the
// method is described in seq_replay.cpp): runs of atoms in a splay tree, checked out at one
// version at a time.

#include <cstdint>
#include <deque>
#include <map>
#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zuvo/doc/doc_inner.h"

namespace zuvo::doc::sequence {

using oplog::ListDelete;
using state::StyleRec;

constexpr uint64_t kNoIndex = ~uint64_t{0};
// Atoms of the content at the ancestor carry synthetic ids of the reserved peer, which no change
// may use. The placeholder is longer than any content, so every position an op names lies
// inside it or before its unused tail.
constexpr PeerID kPlaceholderPeer = kPeerIdMax;
constexpr uint32_t kPlaceholderLen = uint32_t{1} << 30;

enum class AtomKind : uint8_t { kText, kStyleStart, kStyleEnd, kListValue, kPlaceholder };

struct Run {
  Run* child[2] = {nullptr, nullptr};
  Run* parent = nullptr;
  uint64_t sub_visible = 0;   // atoms of the subtree visible in the current version
  uint64_t sub_total = 0;     // all atoms of the subtree
  uint64_t sub_inserted = 0;  // atoms of the subtree inserted in the current version

  PeerID peer = 0;
  Counter counter = 0;
  Lamport lamport = 0;
  uint32_t len = 0;
  std::optional<ID> origin_left;  // of the first atom; later atoms follow their predecessor
  std::optional<ID> origin_right;
  bool inserted = true;       // the insertion is in the current version
  bool ever_deleted = false;  // some op of the history deletes it
  bool old_deleted = false;   // some op of the old version (merges from an ancestor) deletes it
  int32_t deletions = 0;      // deletions of it in the current version
  uint32_t visit_epoch = 0;

  AtomKind kind = AtomKind::kText;
  const char* text = nullptr;  // UTF-8 of the run (text atoms)
  uint32_t text_bytes = 0;
  const ZuvoValue* values = nullptr;  // list atoms
  uint32_t style = 0;                 // anchors: index into the history's style records

  uint64_t visible_len() const { return inserted && deletions == 0 ? len : 0; }
  uint64_t inserted_len() const { return inserted ? len : 0; }
  Counter end() const { return counter + static_cast<Counter>(len); }
  std::optional<ID> left_of_atom(uint32_t off) const {
    if (off == 0) return origin_left;
    return ID(peer, counter + static_cast<Counter>(off) - 1);
  }
};

// One applied op, kept per peer in counter order so that a counter range can be retreated or
// advanced.
struct OpRecord {
  Counter counter = 0;
  uint32_t len = 0;
  bool is_delete = false;
  ID target;  // deletions: first id removed by atom 0
  bool forward = true;
  Counter end() const { return counter + static_cast<Counter>(len); }
};

class SequenceHistory {
 public:
  // Moves the current version to `target`.
  Result<void, ZuvoError> checkout(const VersionVector& target);
  // Notes that the current version now includes the ops of a change up to `end`.
  void extend(PeerID peer, Counter end) {
    current_.set_end(peer, std::max(current_.get(peer), end));
  }

  Result<void, ZuvoError> insert(uint32_t pos, Run proto);

  // A deletion op of `len` atoms starting at counter `counter` of `peer`.
  Result<void, ZuvoError> remove(PeerID peer, Counter counter, const ListDelete& d);

  uint32_t add_style(StyleRec s) {
    styles_.push_back(std::move(s));
    return static_cast<uint32_t>(styles_.size() - 1);
  }

  // Starts a merge at the ancestor `at`: the content there is one placeholder run. `old` is the
  // version the container's state is at (it must outlive the history).
  void start_at_ancestor(const VersionVector& at, const VersionVector& old);

  // After a merge from an ancestor: turns the difference between the old version and the whole
  // history into edits of the state, which is at the old version. Returns false, having changed
  // nothing, when the difference cannot be put as such edits (a style anchor deleted, or only
  // one anchor of a style new); an error when the state refused an edit half-way.
  Result<bool, ZuvoError> apply_diff(ContainerStateBox& box) const;

  // Writes the state of the complete history, whatever the current version: every atom that no
  // op deletes, in order.
  void write(ContainerStateBox& box) const;

 private:
  // --- splay tree -------------------------------------------------------------------------

  static uint64_t vis(const Run* r) { return r ? r->sub_visible : 0; }
  static uint64_t tot(const Run* r) { return r ? r->sub_total : 0; }
  static uint64_t ins(const Run* r) { return r ? r->sub_inserted : 0; }
  static void update(Run* r) {
    r->sub_visible = vis(r->child[0]) + vis(r->child[1]) + r->visible_len();
    r->sub_total = tot(r->child[0]) + tot(r->child[1]) + r->len;
    r->sub_inserted = ins(r->child[0]) + ins(r->child[1]) + r->inserted_len();
  }

  void rotate(Run* x);

  void splay(Run* x);

  Run* leftmost() const {
    Run* r = root_;
    if (!r) return nullptr;
    while (r->child[0]) r = r->child[0];
    return r;
  }

  static Run* next(Run* r);

  // The run holding the n-th atom (1-based) counted by one of the cached measures: `sub` reads
  // a subtree's total, `own` a run's share. Sets the atom's offset in the run.
  Run* find_nth(uint64_t n, uint64_t (*sub)(const Run*), uint64_t (Run::*own)() const,
                uint32_t* off);

  Run* find_visible(uint64_t pos, uint32_t* off) {
    return find_nth(pos, &SequenceHistory::vis, &Run::visible_len, off);
  }

  // The first run after `prev` (from the start when null) whose atoms are inserted, or null.
  Run* next_inserted(Run* prev);

  // Index of the run's first atom among all atoms.
  uint64_t index_of(Run* r) {
    splay(r);
    return tot(r->child[0]);
  }

  void insert_after(Run* prev, Run* node);

  // Changes a run's own fields: splay it to the root first so only it needs its sums redone.
  // In a bulk move the sums are left stale until recount_all.
  template <typename F>
  void modify(Run* r, F&& f);

  // Recomputes every cached sum, children before parents.
  void recount_all();

  // --- runs and ids -----------------------------------------------------------------------

  Run* new_run(Run proto);

  // Splits `r` so that it keeps its first `at` atoms; returns the new right part.
  Run* split(Run* r, uint32_t at);

  Run* find_id(ID id, uint32_t* off) const;

  // The synthetic id that a real id of an atom inside the placeholder aliases, and the end of
  // the real ids aliased in one piece with it.
  std::optional<std::pair<Counter, Counter>> alias_of(ID id) const;

  // Records that the real ids real .. real + n - 1 name the placeholder atoms synth ... An id
  // already aliased must name the same atom.
  Result<void, ZuvoError> add_alias(ID real, Counter synth, uint32_t n);

  // Whether every id of lo .. lo + n - 1 is an atom of the history or an alias of one.
  bool ids_known(ID lo, uint32_t n) const;

  // A deletion of atoms inside the placeholder: the author's positions find them (the history
  // is at the author's version), and the op's ids become their aliases. Atoms with ids of their
  // own must be the ones the op names.
  Result<void, ZuvoError> resolve_by_position(const ListDelete& d);

  Result<void, ZuvoError> remove_part(PeerID peer, Counter counter, const ListDelete& d,
                                      bool in_old);

  // Calls f on the runs covering ids peer:[from, to), split to fit exactly.
  template <typename F>
  Result<void, ZuvoError> for_runs(PeerID peer, Counter from, Counter to, F&& f);

  // `in_old`: the deletion is one of the old version's (merges from an ancestor).
  Result<void, ZuvoError> adjust_deletions(ID lo, uint32_t n, int delta, bool in_old = false);

  // --- version movement -------------------------------------------------------------------

  void record(PeerID peer, OpRecord rec) {
    auto& v = records_[peer];
    v.push_back(rec);
  }

  size_t records_in(PeerID peer, Counter from, Counter to) const;

  Result<void, ZuvoError> move_range(PeerID peer, Counter from, Counter to, bool advance);

  Run* root_ = nullptr;
  std::deque<Run> runs_;
  // The id index lives as long as the history and is freed at once: nodes come from a pool.
  std::pmr::monotonic_buffer_resource pool_;
  std::unordered_map<PeerID, std::pmr::map<Counter, Run*>> by_id_;
  std::unordered_map<PeerID, std::vector<OpRecord>> records_;
  std::vector<StyleRec> styles_;
  // Merges from an ancestor: the state's version, and real ids of placeholder atoms (per peer,
  // first real counter of a piece -> its end and first synthetic counter).
  const VersionVector* old_ = nullptr;
  struct Alias {
    Counter end;
    Counter synthetic;
  };
  std::unordered_map<PeerID, std::map<Counter, Alias>> aliases_;
  VersionVector current_;
  uint32_t epoch_ = 0;
  bool bulk_ = false;
};

}  // namespace zuvo::doc::sequence
