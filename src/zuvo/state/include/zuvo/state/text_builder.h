#pragma once
// TextBuilder: builds the content of an empty text container from a stream of plain edits
// (insertions and deletions at entity positions), then installs it in a TextState in one step.
//
// Importing a whole history into a fresh document replays every edit of a text. A TextState edit
// keeps four metrics, style sets and an owned string per element; here an element is a small
// plain record (id and a slice of one shared byte buffer) under a single count, so an edit costs
// a tree walk and a short move, with no allocation. Style anchors are not handled: a caller meets
// one by installing what it has built and going on with the state itself.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo/state/seq_tree.h"
#include "zuvo/state/text_state.h"
#include "zuvo/common/error.h"
#include "zuvo/common/result.h"

namespace zuvo::state {

using oplog::TextArena;
using oplog::TextChunk;

class TextBuilder {
 public:
  // Same bounds and errors as TextState::insert_text / delete_range on the built content.
  Result<void, ZuvoError> insert(uint32_t pos, const TextArena::Slice& text, uint32_t unicode,
                                 IdFull id);
  Result<void, ZuvoError> erase(uint32_t pos, uint32_t len);

  // Entities built so far (all text: no anchors here).
  uint32_t len() const { return static_cast<uint32_t>(tree_.total().unicode); }

  // Replaces the (empty) content of `state` with what was built; runs whose ids continue each
  // other become one element.
  void install(TextState& state) const;

 private:
  struct Metric {
    int64_t unicode = 0;
    Metric& operator+=(const Metric& o) { unicode += o.unicode; return *this; }
    Metric& operator-=(const Metric& o) { unicode -= o.unicode; return *this; }
  };
  // A run of text atoms with consecutive ids; its bytes lie in one of chunks_.
  struct Piece {
    IdFull id;
    const char* text = nullptr;
    uint32_t bytes = 0;
    uint32_t unicode = 0;
    Metric metric() const { return {unicode}; }
    std::string_view view() const { return std::string_view(text, bytes); }
  };
  using Tree = SeqTree<Piece, Metric>;

  // Like Tree::find_left on the unicode count (pos > 0), trying near the finger first.
  Tree::Cursor find(uint32_t pos, uint64_t* off) const;
  // Moves the finger to `c`, whose element starts at `pos`.
  void point_at(Tree::Cursor c, uint32_t pos);
  // Byte length of the first k scalars of a piece.
  uint32_t bytes_of(const Piece& p, uint32_t k) const;
  // Keeps the first k scalars of the piece at `c` and inserts the rest right after it; returns
  // a cursor at the rest.
  Tree::Cursor split(Tree::Cursor c, uint32_t k);
  void drop_front(Tree::Cursor c, uint32_t k);

  Tree tree_;
  // Where the last edit happened: an element (or the end of a leaf) and its position. Edits
  // cluster, so the next one usually lies a few elements away in the same leaf and skips the
  // walk down from the root. Every edit resets it, so it never names a leaf an erase has freed.
  const Tree::Leaf* finger_ = nullptr;
  size_t finger_idx_ = 0;
  uint64_t finger_start_ = 0;
  // Pieces point into the inserted slices' chunks, kept alive here (one per decoded block).
  std::vector<std::shared_ptr<const TextChunk>> chunks_;
};

}  // namespace zuvo::state
