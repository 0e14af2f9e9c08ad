#pragma once
// TextState: the visible content of a text container.
//
// A SeqTree of elements, each either a run of text atoms with consecutive ids (one UTF-8 string)
// or one style anchor (the start or end of a style). Every node caches the Unicode, UTF-8,
// UTF-16 and entity (text atoms + anchors) lengths, so converting positions, inserting and
// deleting are O(log n). Styles are the range map folded into the elements: each element carries
// the id of an interned, immutable set of the styles in effect over it (for an anchor: right
// after it). Marking a range adds its style to the sets of the elements it covers as lazy tags
// in the tree (a tag is the set of styles to add, composed by union), so a mark touches O(log n)
// nodes; an element's stored set is completed by the tags above it when read.
//
// The sets only change at anchors: a text element has the set of the element before it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zuvo/oplog/op.h"
#include "zuvo/state/seq_tree.h"
#include "zuvo/common/error.h"
#include "zuvo/common/result.h"

namespace zuvo::state {

struct StyleRec {
  IdFull id;  // of the StyleStart op
  InternalString key;
  ZuvoValue value;
  uint8_t info = 0x80;
  bool expand_before() const { return info & 0x02; }
  bool expand_after() const { return info & 0x04; }
  bool is_removal() const {
    return value.is_null() || (value.as_bool() && !*value.as_bool());
  }
};

struct TextMetric {
  int64_t unicode = 0, utf8 = 0, utf16 = 0, entity = 0;
  TextMetric& operator+=(const TextMetric& o) {
    unicode += o.unicode, utf8 += o.utf8, utf16 += o.utf16, entity += o.entity;
    return *this;
  }
  TextMetric& operator-=(const TextMetric& o) {
    unicode -= o.unicode, utf8 -= o.utf8, utf16 -= o.utf16, entity -= o.entity;
    return *this;
  }
};

struct TextElem {
  IdFull id;
  std::string text;     // text runs only
  uint32_t unicode = 0;  // scalar count of text
  uint32_t utf16 = 0;
  int32_t anchor = -1;  // style index for anchors
  bool is_end = false;
  // Interned style set, as stored: tags pending in the tree above may add to it, so read the
  // effective set through TextState.
  uint32_t styles = 0;
  bool is_anchor() const { return anchor >= 0; }
  TextMetric metric() const {
    if (is_anchor()) return {0, 0, 0, 1};
    return {unicode, static_cast<int64_t>(text.size()), utf16, unicode};
  }
};

struct DeltaItem {
  std::string insert;
  std::map<std::string, ZuvoValue> attributes;
};

struct DeleteRun {
  ID id_start;
  uint32_t entity_pos = 0;
  uint32_t len = 0;
};

class TextState;

// Tags of the text tree: a tag is an interned style set to add (0, the empty set, adds nothing).
struct StyleTags {
  using Tag = uint32_t;
  static constexpr bool kActive = true;
  const TextState* owner = nullptr;
  bool identity(Tag t) const { return t == 0; }
  Tag compose(Tag older, Tag newer) const;
  void apply(TextElem& e, Tag t) const;
};

class TextState {
 public:
  using Tree = SeqTree<TextElem, TextMetric, StyleTags>;

  TextState() = default;
  // The tree's tags point back here.
  TextState(const TextState&) = delete;
  TextState& operator=(const TextState&) = delete;

  uint32_t len_unicode() const { return static_cast<uint32_t>(tree_.total().unicode); }
  uint32_t len_utf8() const { return static_cast<uint32_t>(tree_.total().utf8); }
  uint32_t len_utf16() const { return static_cast<uint32_t>(tree_.total().utf16); }
  uint32_t len_entity() const { return static_cast<uint32_t>(tree_.total().entity); }

  // Entity position where text typed at Unicode position `pos` goes (best insertion place).
  uint32_t insert_place(uint32_t pos) const;
  // Runs of text atoms covering Unicode positions pos..pos+len, in order.
  std::vector<DeleteRun> delete_runs(uint32_t pos, uint32_t len) const;
  // Whether marking entity range start..end with key=value would change nothing.
  bool mark_is_noop(uint32_t start, uint32_t end, const InternalString& key,
                    const ZuvoValue& value) const;

  // Applying ops (entity positions). Errors leave the state unchanged.
  Result<void, ZuvoError> insert_text(uint32_t pos, std::string_view text, IdFull id);
  Result<void, ZuvoError> delete_range(uint32_t pos, uint32_t len);
  Result<void, ZuvoError> style_start(uint32_t start, uint32_t end, StyleRec style);
  Result<void, ZuvoError> style_end(ID id);

  // Rebuild: append elements in order (text runs merge when they continue each other).
  void clear();
  void append_text(std::string_view utf8_char_run, IdFull id);
  void append_anchor(StyleRec style, bool is_end, IdFull id);
  // Replaces the whole content in O(n): `elems` in document order (text runs with their text,
  // lengths and id; anchors with `anchor` indexing `styles` and `is_end`), `styles` the style
  // starts. The style sets are derived here. Fails, leaving the state empty, when an end comes
  // before its start, a style is started or ended twice, or a start has no end.
  Result<void, ZuvoError> assign(std::vector<TextElem> elems, std::vector<StyleRec> styles);

  std::string to_string() const;
  std::vector<DeltaItem> to_delta() const;
  // Unicode position <-> UTF-8 / UTF-16 offsets.
  Result<uint32_t, ZuvoError> unicode_from_utf8(uint32_t pos) const;
  Result<uint32_t, ZuvoError> unicode_from_utf16(uint32_t pos) const;
  uint32_t utf8_from_unicode(uint32_t pos) const;
  uint32_t utf16_from_unicode(uint32_t pos) const;

  const Tree& tree() const { return tree_; }
  const std::vector<StyleRec>& styles() const { return styles_; }

 private:
  friend struct StyleTags;
  uint32_t set_with(uint32_t set, uint32_t style);
  uint32_t set_without(uint32_t set, uint32_t style);
  uint32_t set_union(uint32_t a, uint32_t b) const;
  uint32_t intern(std::vector<uint32_t> set) const;
  // The effective style set of the cursor's element.
  uint32_t styles_at(const Tree::Cursor& c) const;
  // Unicode scalars among the first `pos` entities.
  uint32_t unicode_before_entity(uint32_t pos) const;
  // Effective value of key over a set: none when no style of key covers it.
  const StyleRec* winner(uint32_t set, const InternalString& key) const;
  // Attributes over the union of two sets (a stored set and the tags above it), without
  // interning the union: a first delta after many marks meets many such pairs.
  const std::map<std::string, ZuvoValue>& attributes_of(uint32_t set, uint32_t added) const;
  // Cursor at the element holding entity index `pos`, splitting a text run so the element
  // starts exactly there. Returns the end cursor for pos == length.
  Tree::Cursor split_at(uint32_t pos);
  // Splits the text run at `c` after its first k scalars (0 < k < its length); returns a cursor
  // at the second part.
  Tree::Cursor split_inside(Tree::Cursor c, uint32_t k);
  uint32_t styles_before(Tree::Cursor c) const;

  Tree tree_{StyleTags{this}};
  std::vector<StyleRec> styles_;
  std::unordered_map<uint64_t, uint32_t> style_index_;  // style start ID -> index
  // Interned sets and the memos over them only ever grow and are pure functions of the set ids,
  // so readers may extend them (composing the tags they meet).
  mutable std::vector<std::vector<uint32_t>> sets_{{}};
  struct SetHash {
    size_t operator()(const std::vector<uint32_t>& s) const {
      uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
      for (uint32_t x : s) h = (h ^ x) * 0x100000001B3ull;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  mutable std::unordered_map<std::vector<uint32_t>, uint32_t, SetHash> set_ids_{{{}, 0}};
  std::unordered_map<uint64_t, uint32_t> with_memo_, without_memo_;
  mutable std::unordered_map<uint64_t, uint32_t> union_memo_;
  mutable std::unordered_map<uint64_t, std::map<std::string, ZuvoValue>> attr_memo_;
  struct PendingStyle {
    ID start_id;
    uint32_t style;
    uint32_t start_pos;
    uint32_t end_pos;
  };
  std::optional<PendingStyle> pending_;
};

}  // namespace zuvo::state
