#pragma once
// The operation model: an Op is one run of atoms on one container; a Change is a run of ops of
// one peer with consecutive counters and Lamports.
//
// Design notes:
// - Every op can be sliced at any atom boundary (atom_len / slice), which the change store's
//   block splitting, the import of partially known changes and the sequence history all use.
// - Content is self-contained: inserted text is a slice of an append-only, shared arena chunk
//   (typing extends one slice in place), list inserts own their values. So a Change can leave
//   its document (exchange, encoders) with only its container index translated through the
//   registry's table, as the block format does with its per-block container table.
// - Adjacent ops of one transaction merge (try_merge) so that typing a word is one op.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zuvo/common/container_id.h"
#include "zuvo/common/id.h"
#include "zuvo/common/internal_string.h"
#include "zuvo/common/utf8.h"
#include "zuvo/common/value.h"

namespace zuvo::oplog {

using ContainerIdx = uint32_t;

// Append-only storage for inserted text. Slices never cross chunks, so a slice can keep its
// chunk alive by reference count and stays valid after the arena grows.
struct TextChunk {
  std::string bytes;
};

class TextArena {
 public:
  static constexpr size_t kChunkSize = 64 * 1024;
  TextArena() = default;
  // Chunks of `chunk_size` bytes: a reader that knows how much text it will hold (a decoded
  // block) takes one chunk of just that size.
  explicit TextArena(size_t chunk_size) : chunk_size_(chunk_size) {}
  struct Slice {
    std::shared_ptr<const TextChunk> chunk;
    uint32_t start = 0;
    uint32_t len = 0;
    std::string_view view() const { return std::string_view(chunk->bytes).substr(start, len); }
  };
  Slice append(std::string_view text);

 private:
  size_t chunk_size_ = kChunkSize;
  std::shared_ptr<TextChunk> current_;
};

uint32_t utf8_scalar_count(std::string_view s);
uint32_t utf16_len(std::string_view s);
// Byte offset of the n-th scalar value of s (n <= count).
size_t utf8_offset_of(std::string_view s, uint32_t n);

struct MapSet {
  InternalString key;
  std::optional<ZuvoValue> value;  // absent: deletion
};

struct ListInsert {
  std::vector<ZuvoValue> values;
  uint32_t pos = 0;
};

struct TextInsert {
  TextArena::Slice slice;
  uint32_t unicode_len = 0;
  uint32_t pos = 0;  // entity position
};

// DeleteSpanWithId. Atom k removes id_start + k (forward) or id_start + n - 1 - k (backward).
struct ListDelete {
  ID id_start;
  int64_t pos = 0;
  int64_t signed_len = 0;
  int64_t len() const { return signed_len < 0 ? -signed_len : signed_len; }
  bool forward() const { return signed_len > 0; }
  // Leftmost position removed in the author's sequence.
  int64_t start_pos() const { return signed_len > 0 ? pos : pos + signed_len + 1; }
  // ID removed by atom k.
  ID target_of_atom(int64_t k) const {
    return signed_len > 0 ? id_start.inc(static_cast<Counter>(k))
                          : id_start.inc(static_cast<Counter>(len() - 1 - k));
  }
};

struct StyleStart {
  uint32_t start = 0;
  uint32_t end = 0;
  InternalString key;
  ZuvoValue value;
  uint8_t info = 0x80;
};

struct StyleEnd {};

// Movable-list, tree, counter and unknown-kind operations: carried, never interpreted here.
// `kind` is the operation's kind as the change blocks encode it.
struct RawOp {
  uint8_t kind = 0;
  std::vector<uint8_t> bytes;
};

// The estimate of a carried op of encoded kind `raw_kind` on a container of `kind`.
uint32_t raw_op_estimate(ContainerKind kind, uint8_t raw_kind);

using OpContent = std::variant<MapSet, ListInsert, TextInsert, ListDelete, StyleStart, StyleEnd, RawOp>;

struct Op {
  Counter counter = 0;
  ContainerIdx container = 0;
  OpContent content;

  uint32_t atom_len() const;
  // Atoms from..to (0 <= from < to <= atom_len()).
  Op slice(uint32_t from, uint32_t to) const;
  // Appends `next` when it continues this op; returns whether it did.
  bool try_merge(const Op& next);
  // Whether try_merge(next) would succeed, without touching either op.
  bool can_merge(const Op& next) const;
  // Estimated storage size in bytes, on a container of `kind` (the block rule).
  uint32_t estimate(ContainerKind kind) const;
};

struct Change {
  ID id;
  Lamport lamport = 0;
  std::vector<ID> deps;  // frontiers the change was made on
  int64_t timestamp = 0;
  std::optional<std::string> message;
  std::vector<Op> ops;

  uint32_t atom_len() const {
    if (ops.empty()) return 0;
    return static_cast<uint32_t>(ops.back().counter - id.counter) + ops.back().atom_len();
  }
  Counter ctr_end() const { return id.counter + static_cast<Counter>(atom_len()); }
  ID id_last() const { return ID(id.peer, ctr_end() - 1); }
  Lamport lamport_end() const { return lamport + atom_len(); }

  // Whether `next` may be appended to this change as one change (merge interval in seconds).
  bool can_merge_right(const Change& next, int64_t merge_interval) const;
  // Atoms from..to of the change as a change of its own; the first piece keeps the deps, later
  // pieces depend on the atom just before them.
  Change slice(uint32_t from, uint32_t to) const;
};

}  // namespace zuvo::oplog
