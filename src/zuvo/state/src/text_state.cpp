/*
 * Stores rich text as a tree whose elements are runs of characters or style anchors, and reads it
 * back as plain text or attributed spans. Entity positions count each character and each anchor as
 * one, while character positions skip anchors, so insert_place and delete_runs translate between
 * the two before an edit. Style sets are interned and passed around as integer ids, 0 being the
 * empty set; an element's effective set is its own joined with the tags above its leaf. A style
 * goes in through style_start and then style_end, linked by pending_; append_text, append_anchor
 * and assign build content in document order instead.
 */
#include "zuvo/state/text_state.h"

#include <algorithm>
#include <iterator>

namespace zuvo::state {

using oplog::utf16_len;
using oplog::utf8_offset_of;
using oplog::utf8_scalar_count;

namespace {
uint64_t pair_key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }
uint64_t id_key(ID id) {
  return IdHash{}(id) ^ (static_cast<uint64_t>(static_cast<uint32_t>(id.counter)) << 7);
}
ZuvoError bad_op(const char* what) { return ZuvoError::DecodeError(what); }
// Drops the first n characters of a text run; its id moves on with them.
void drop_front(TextElem& e, uint32_t n) {
  // n counts Unicode scalars, so it is turned into a byte offset first. The UTF-16 size of the
  // prefix must be measured before the erase: with "éa" and n = 1, two bytes go but one UTF-16
  // unit.
  size_t b = utf8_offset_of(e.text, n);
  uint32_t u16 = utf16_len(std::string_view(e.text).substr(0, b));
  e.text.erase(0, b);
  e.id = e.id.inc(static_cast<Counter>(n));
  e.unicode -= n;
  e.utf16 -= u16;
}
}  // namespace

// Union does not depend on order, so stacked tags can be combined either way round. A tag can add
// styles to the elements below it but cannot take one away.
StyleTags::Tag StyleTags::compose(Tag older, Tag newer) const {
  return owner->set_union(older, newer);
}

void StyleTags::apply(TextElem& e, Tag t) const { e.styles = owner->set_union(e.styles, t); }

// The vector itself is the lookup key, so it must be sorted and free of duplicates, or equal sets
// would get different ids. An id is an index into sets_ and stays valid because sets_ only grows.
uint32_t TextState::intern(std::vector<uint32_t> set) const {
  auto it = set_ids_.find(set);
  if (it != set_ids_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(sets_.size());
  sets_.push_back(set);
  set_ids_.emplace(std::move(set), id);
  return id;
}

uint32_t TextState::set_with(uint32_t set, uint32_t style) {
  // One lookup both tests the memo and reserves the slot; the 0 in a fresh slot is a placeholder
  // until the result is stored below.
  auto [it, fresh] = with_memo_.try_emplace(pair_key(set, style), 0);
  if (!fresh) return it->second;
  // Edits a copy, because elements and memos elsewhere may hold this set's id and rely on its
  // content.
  std::vector<uint32_t> s = sets_[set];
  // Keeps the set sorted and unique: adding 3 to {1, 4} inserts before the 4 and gives {1, 3, 4},
  // while adding 4 changes nothing and interns to the same id.
  auto pos = std::lower_bound(s.begin(), s.end(), style);
  if (pos == s.end() || *pos != style) s.insert(pos, style);
  uint32_t out = intern(std::move(s));
  with_memo_[pair_key(set, style)] = out;
  return out;
}

uint32_t TextState::set_without(uint32_t set, uint32_t style) {
  auto [it, fresh] = without_memo_.try_emplace(pair_key(set, style), 0);
  if (!fresh) return it->second;
  std::vector<uint32_t> s = sets_[set];
  s.erase(std::remove(s.begin(), s.end(), style), s.end());
  uint32_t out = intern(std::move(s));
  without_memo_[pair_key(set, style)] = out;
  return out;
}

// Set 0 is empty, so it returns the other operand without touching the memo. The operands commute,
// which is why the memo key puts the smaller id first.
uint32_t TextState::set_union(uint32_t a, uint32_t b) const {
  if (a == b || b == 0) return a;
  if (a == 0) return b;
  uint64_t key = a < b ? pair_key(a, b) : pair_key(b, a);
  auto it = union_memo_.find(key);
  if (it != union_memo_.end()) return it->second;
  const std::vector<uint32_t>& x = sets_[a];
  const std::vector<uint32_t>& y = sets_[b];
  std::vector<uint32_t> u;
  u.reserve(x.size() + y.size());
  std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(u));
  // A union no larger than one operand equals that operand, so its id is reused without a lookup:
  // {1, 2} with {2} has two members and returns a.
  uint32_t out = u.size() == x.size() ? a : u.size() == y.size() ? b : intern(std::move(u));
  union_memo_.emplace(key, out);
  return out;
}

// The element's own set is incomplete by itself: tag_range may have left styles as tags above the
// leaf, so readers must join both.
uint32_t TextState::styles_at(const Tree::Cursor& c) const {
  return set_union(c.elem().styles, tree_.tag_above(c.leaf));
}

// Counts the characters among the first pos entities. For "ab", an anchor and "c", pos 3 lands on
// the anchor and gives 2, since an anchor adds no character; pos 4 lands on "c" with offset 1 and
// gives 3.
uint32_t TextState::unicode_before_entity(uint32_t pos) const {
  if (pos == 0) return 0;
  uint64_t off;
  Tree::Cursor c = tree_.find_left(&TextMetric::entity, pos, &off);
  return static_cast<uint32_t>(tree_.prefix(c).unicode) +
         (c.elem().is_anchor() ? 0 : static_cast<uint32_t>(off));
}

// Among the set's records for the key, the one with the greatest idlp wins. The result is null if
// there is none, and it may be a record whose value is null, so callers must look at the value
// too.
const StyleRec* TextState::winner(uint32_t set, const InternalString& key) const {
  const StyleRec* best = nullptr;
  for (uint32_t i : sets_[set]) {
    const StyleRec& s = styles_[i];
    if (s.key != key) continue;
    if (!best || s.id.idlp() > best->id.idlp()) best = &s;
  }
  return best;
}

const std::map<std::string, ZuvoValue>& TextState::attributes_of(uint32_t set,
                                                                 uint32_t added) const {
  // The memo is keyed by the two set ids in the order given, which avoids interning their union
  // just to read it. Entries hold style values, so they last only as long as the indexes in
  // styles_ keep their meaning.
  uint64_t key = pair_key(set, added);
  auto it = attr_memo_.find(key);
  if (it != attr_memo_.end()) return it->second;
  // The winner per key; a set holds few keys, so a flat list beats a map of strings.
  std::vector<const StyleRec*> best;
  for (uint32_t from : {set, added}) {
    for (uint32_t i : sets_[from]) {
      const StyleRec& s = styles_[i];
      auto b = std::find_if(best.begin(), best.end(),
                            [&](const StyleRec* r) { return r->key == s.key; });
      if (b == best.end())
        best.push_back(&s);
      else if (s.id.idlp() > (*b)->id.idlp())
        *b = &s;
    }
  }
  // A null winner hides the key altogether: if a value of true loses to a later null, the key is
  // left out rather than falling back to the older value.
  std::map<std::string, ZuvoValue> attrs;
  for (const StyleRec* s : best)
    if (!s->value.is_null()) attrs.emplace(std::string(s->key.view()), s->value);
  return attr_memo_.emplace(key, std::move(attrs)).first->second;
}

// Turns a character position into an entity position and, where anchors sit at that spot, decides
// on which side of each the new text goes, and so which styles it takes on.
uint32_t TextState::insert_place(uint32_t pos) const {
  Tree::Cursor c;
  uint32_t e = 0;
  if (pos == 0) {
    c = tree_.begin();
  } else {
    uint64_t off;
    c = tree_.find_left(&TextMetric::unicode, pos, &off);
    e = static_cast<uint32_t>(tree_.prefix(c).entity);
    // Strictly inside a run there are no anchors to choose between.
    if (off < c.elem().unicode) return e + static_cast<uint32_t>(off);
    e += c.elem().unicode;
    Tree::advance(c);
  }
  // Stopping before an end anchor keeps the text inside that style; stepping over a start anchor
  // puts it inside. With a start anchor, "ab" and an end anchor, character position 2 reaches
  // entity 3: a style that expands after yields 3, otherwise the end anchor is passed and the
  // result is 4.
  while (c.valid() && c.elem().is_anchor()) {
    const StyleRec& s = styles_[c.elem().anchor];
    if (c.elem().is_end) {
      if (s.expand_after()) break;
    } else if (s.is_removal() || !s.expand_before()) {
      break;
    }
    ++e;
    Tree::advance(c);
  }
  return e;
}

// Splits a character range into runs that contain no anchors, as delete_range demands. The entity
// positions all refer to the text as it is now, so carrying out one run shifts the positions of
// those after it.
std::vector<DeleteRun> TextState::delete_runs(uint32_t pos, uint32_t len) const {
  std::vector<DeleteRun> runs;
  if (len == 0) return runs;
  uint64_t off;
  // Searching for pos + 1 finds the element that holds character pos, not the one that ends there;
  // off - 1 is then the offset inside it.
  Tree::Cursor c = tree_.find_left(&TextMetric::unicode, pos + 1, &off);
  uint32_t skip = static_cast<uint32_t>(off) - 1;
  uint32_t entity = static_cast<uint32_t>(tree_.prefix(c).entity) + skip;
  bool last_was_text = false;
  while (len > 0 && c.valid()) {
    const TextElem& el = c.elem();
    if (el.is_anchor()) {
      ++entity;
      last_was_text = false;
    } else {
      uint32_t take = std::min(len, el.unicode - skip);
      ID first = el.id.id().inc(static_cast<Counter>(skip));
      // Tree elements with consecutive ids and no anchor between them form one run. With "ab" at
      // counter 5 and "cd" at 7, deleting three characters from position 1 takes counter 6, then 7
      // and 8, as a single run of length 3.
      if (last_was_text && !runs.empty() &&
          runs.back().id_start.inc(static_cast<Counter>(runs.back().len)) == first) {
        runs.back().len += take;
      } else {
        runs.push_back({first, entity, take});
      }
      entity += take;
      len -= take;
      last_was_text = true;
    }
    skip = 0;
    Tree::advance(c);
  }
  return runs;
}

bool TextState::mark_is_noop(uint32_t start, uint32_t end, const InternalString& key,
                             const ZuvoValue& value) const {
  // An empty or overlong range is reported as not a no-op.
  if (start >= end || end > len_entity()) return false;
  uint64_t off;
  Tree::Cursor c = tree_.find_left(&TextMetric::entity, start + 1, &off);
  // Entities minus characters before a position is the number of anchors before it, so the
  // difference of the two counts is the number inside the range. For start 1 with 0 characters
  // before it and end 6 with 4, that is 2 - 1 = 1.
  uint32_t anchors = (end - unicode_before_entity(end)) - (start - unicode_before_entity(start));
  if (anchors == 0) {
    // Only text, and sets change only at anchors: one set over the whole range.
    const StyleRec* w = winner(styles_at(c), key);
    if (value.is_null()) return !w || w->value.is_null();
    return w && w->value == value;
  }
  // Styles begin or end inside: a mark changes something, and so does an unmark unless no text
  // in the range carries the key. That needs a walk, but only one set per run between anchors.
  if (!value.is_null()) return false;
  int64_t remaining = end - start;
  int64_t skip = static_cast<int64_t>(off) - 1;
  const Tree::Leaf* leaf = nullptr;
  uint32_t above = 0;
  bool after_anchor = true;
  while (remaining > 0 && c.valid()) {
    const TextElem& el = c.elem();
    if (el.is_anchor()) {
      after_anchor = true;
    } else if (after_anchor) {
      after_anchor = false;
      // The tag depends on the leaf alone, so it is fetched again only when the walk has moved to
      // another leaf.
      if (c.leaf != leaf) leaf = c.leaf, above = tree_.tag_above(leaf);
      // Any record for the key counts here, even one with a null value.
      if (winner(set_union(el.styles, above), key)) return false;
    }
    remaining -= static_cast<int64_t>(el.metric().entity) - skip;
    skip = 0;
    Tree::advance(c);
  }
  return true;
}

// Makes pos an element boundary and returns the cursor of the element starting there, or the end
// cursor at or past the end. Anchors are one entity long, so k is 0 for them and only text is ever
// cut.
TextState::Tree::Cursor TextState::split_at(uint32_t pos) {
  if (pos >= len_entity()) return tree_.end_cursor();
  uint64_t off;
  Tree::Cursor c = tree_.find_left(&TextMetric::entity, pos + 1, &off);
  uint32_t k = static_cast<uint32_t>(off) - 1;
  if (k == 0) return c;
  return split_inside(c, k);
}

// Needs 0 < k < the run's length, or one half would be empty. Cutting "añb" at k = 2 leaves "añ"
// and returns a cursor to "b", whose id is k further on. The right half copies the element's own
// set, without the tags above it.
TextState::Tree::Cursor TextState::split_inside(Tree::Cursor c, uint32_t k) {
  TextElem right;
  tree_.update(c, [&](TextElem& el) {
    size_t b = utf8_offset_of(el.text, k);
    right.id = el.id.inc(static_cast<Counter>(k));
    right.text = el.text.substr(b);
    right.unicode = el.unicode - k;
    right.utf16 = utf16_len(right.text);
    right.styles = el.styles;
    el.text.resize(b);
    el.unicode = k;
    el.utf16 -= right.utf16;
  });
  return tree_.insert(Tree::Cursor{c.leaf, c.idx + 1}, std::move(right));
}

uint32_t TextState::styles_before(Tree::Cursor c) const {
  if (!Tree::retreat(c)) return 0;
  return styles_at(c);
}

// Inserts exactly at the entity position given; choosing a side among anchors is left to
// insert_place. A position past the end fails before anything changes, and empty text succeeds
// without adding an element.
Result<void, ZuvoError> TextState::insert_text(uint32_t pos, std::string_view text, IdFull id) {
  if (pos > len_entity()) return ZuvoError::OutOfBound(pos, len_entity(), "Position: text insert");
  if (text.empty()) return {};
  uint32_t n = utf8_scalar_count(text);
  Tree::Cursor c = tree_.begin();
  if (pos > 0) {
    uint64_t off;
    c = tree_.find_left(&TextMetric::entity, pos, &off);
    const TextElem& el = c.elem();
    uint32_t len = static_cast<uint32_t>(el.metric().entity);
    if (off < len) {
      c = split_inside(c, static_cast<uint32_t>(off));
    } else if (!el.is_anchor() && el.id.inc(static_cast<Counter>(el.unicode)) == id) {
      tree_.update(c, [&](TextElem& e) {
        e.text.append(text);
        e.unicode += n;
        e.utf16 += utf16_len(text);
      });
      return {};
    } else {
      ++c.idx;  // right after the element: at the end of its leaf, insert appends there
    }
  }
  TextElem el;
  el.id = id;
  el.text = std::string(text);
  el.unicode = n;
  el.utf16 = utf16_len(text);
  // Text takes the set in force on its left. An anchor stores the set that holds after it, so text
  // right after a start anchor gets the style and text right after an end anchor does not.
  el.styles = styles_before(c);
  tree_.insert(c, std::move(el));
  return {};
}

Result<void, ZuvoError> TextState::delete_range(uint32_t pos, uint32_t len) {
  // The sum is taken in 64 bits so that a large pos and len cannot wrap around and pass the check.
  if (static_cast<uint64_t>(pos) + len > len_entity())
    return ZuvoError::OutOfBound(static_cast<uint64_t>(pos) + len, len_entity(),
                                 "Position: text delete");
  if (len == 0) return {};
  uint64_t off;
  Tree::Cursor at = tree_.find_left(&TextMetric::entity, pos + 1, &off);
  uint32_t k = static_cast<uint32_t>(off) - 1;
  {  // A deletion removes text atoms only; check before changing anything.
    Tree::Cursor c = at;
    // The walk subtracts whole elements, so the k characters before pos in the first one are added
    // to what it must cover.
    int64_t remaining = len + static_cast<int64_t>(k);
    while (remaining > 0 && c.valid()) {
      if (c.elem().is_anchor()) return bad_op("a deletion covers a style anchor");
      remaining -= c.elem().unicode;
      Tree::advance(c);
    }
  }
  if (k + len <= at.elem().unicode) {
    // Inside one run (typing's backspace and delete): trim it or cut it in two in place.
    uint32_t u = at.elem().unicode;
    if (k == 0 && len == u) {
      tree_.erase(at);
    } else if (k + len == u) {
      tree_.update(at, [&](TextElem& e) {
        size_t b = utf8_offset_of(e.text, k);
        e.utf16 -= utf16_len(std::string_view(e.text).substr(b));
        e.text.resize(b);
        e.unicode = k;
      });
    } else {
      if (k > 0) at = split_inside(at, k);
      // After the cut, at is the right half, which begins with the doomed characters: removing
      // "el" from "hello" splits off "ello" and trims it to "lo".
      tree_.update(at, [&](TextElem& e) { drop_front(e, len); });
    }
    return {};
  }
  uint32_t n = len;
  // Each round removes what now starts at pos, so the next element slides into place. With "abc",
  // "de" and "fgh", deleting five characters from the "b" erases "bc" and "de" and trims "fgh" to
  // "gh".
  while (n > 0) {
    Tree::Cursor c = split_at(pos);
    const TextElem& el = c.elem();
    if (el.unicode <= n) {
      n -= el.unicode;
      tree_.erase(c);
    } else {
      tree_.update(c, [&](TextElem& e) { drop_front(e, n); });
      n = 0;
    }
  }
  return {};
}

// Records the style and places its start anchor; the text in the range is not tagged until
// style_end is called.
Result<void, ZuvoError> TextState::style_start(uint32_t start, uint32_t end, StyleRec style) {
  if (start > len_entity() || end > len_entity() || start > end)
    return ZuvoError::OutOfBound(end, len_entity(), "Position: style start");
  uint32_t idx = static_cast<uint32_t>(styles_.size());
  ID sid = style.id.id();
  styles_.push_back(std::move(style));
  style_index_[id_key(sid)] = idx;
  Tree::Cursor c = split_at(start);
  TextElem anchor;
  anchor.id = styles_[idx].id;
  anchor.anchor = static_cast<int32_t>(idx);
  anchor.styles = set_with(styles_before(c), idx);
  tree_.insert(c, std::move(anchor));
  // The start anchor takes up one entity, which pushes the end of the range one further: for 2 to
  // 5 the anchor sits at 2, the covered entities at 3 to 5, and the end anchor goes to 6.
  pending_ = PendingStyle{sid, idx, start, end + 1};
  return {};
}

Result<void, ZuvoError> TextState::style_end(ID id) {
  // The end must come from the same peer with the counter right after the start's. A mismatch
  // leaves pending_ as it was; a match clears it, so a second end is refused.
  if (!pending_ || pending_->start_id != ID(id.peer, id.counter - 1))
    return bad_op("a style end without its start");
  PendingStyle p = *pending_;
  pending_.reset();
  // The style covers what lies between its start anchor (at start_pos) and end_pos, where the
  // end anchor goes.
  split_at(p.end_pos);
  tree_.tag_range(&TextMetric::entity, p.start_pos + 1, p.end_pos, set_with(0, p.style));
  // The position is looked up again after tagging rather than reusing a cursor from before it.
  Tree::Cursor ec = split_at(p.end_pos);
  TextElem end;
  end.id = styles_[p.style].id.inc(1);
  end.anchor = static_cast<int32_t>(p.style);
  end.is_end = true;
  // The element on the left, be it tagged text or the start anchor itself, carries the style, so
  // it is taken out to get the set that holds after the end.
  end.styles = set_without(styles_before(ec), p.style);
  tree_.insert(ec, std::move(end));
  return {};
}

void TextState::clear() {
  tree_.clear();
  styles_.clear();
  style_index_.clear();
  pending_.reset();
  // Style indexes start again at 0, so cached attributes would describe the wrong styles. The
  // interned sets and their memos can stay, as they hold indexes and no style values.
  attr_memo_.clear();
}

void TextState::append_text(std::string_view run, IdFull id) {
  Tree::Cursor end = tree_.end_cursor();
  uint32_t running = 0;
  Tree::Cursor back = end;
  if (Tree::retreat(back)) {
    running = styles_at(back);
    const TextElem& el = back.elem();
    if (!el.is_anchor() && el.id.inc(static_cast<Counter>(el.unicode)) == id) {
      tree_.update(back, [&](TextElem& e) {
        e.text.append(run);
        e.unicode += utf8_scalar_count(run);
        e.utf16 += utf16_len(run);
      });
      return;
    }
  }
  TextElem el;
  el.id = id;
  el.text = std::string(run);
  el.unicode = utf8_scalar_count(run);
  el.utf16 = utf16_len(run);
  el.styles = running;
  tree_.insert(end, std::move(el));
}

// Adds an anchor at the end of the text. Text appended later picks up the anchor's set from its
// left neighbour, so no range has to be tagged here. For an end, the style's id serves just to
// find the start's index.
void TextState::append_anchor(StyleRec style, bool is_end, IdFull id) {
  Tree::Cursor end = tree_.end_cursor();
  uint32_t running = 0;
  Tree::Cursor back = end;
  if (Tree::retreat(back)) running = styles_at(back);
  uint32_t idx;
  if (!is_end) {
    idx = static_cast<uint32_t>(styles_.size());
    style_index_[id_key(style.id.id())] = idx;
    styles_.push_back(std::move(style));
  } else {
    auto it = style_index_.find(id_key(style.id.id()));
    if (it == style_index_.end()) return;  // an end whose start is not visible
    idx = it->second;
  }
  TextElem el;
  el.id = id;
  el.anchor = static_cast<int32_t>(idx);
  el.is_end = is_end;
  el.styles = is_end ? set_without(running, idx) : set_with(running, idx);
  tree_.insert(end, std::move(el));
}

// Replaces the whole content. The old text is cleared before the checks, so a failure leaves an
// empty state, not the previous one.
Result<void, ZuvoError> TextState::assign(std::vector<TextElem> elems,
                                          std::vector<StyleRec> styles) {
  clear();
  // 0: not started, 1: open, 2: closed.
  std::vector<uint8_t> seen(styles.size(), 0);
  uint32_t running = 0;
  for (TextElem& el : elems) {
    if (el.is_anchor()) {
      uint32_t idx = static_cast<uint32_t>(el.anchor);
      // A start is accepted for a style not yet seen and an end for one that is open, which still
      // allows overlap: start 0, start 1, end 0, end 1 gives the sets {0}, {0, 1}, {1} and {}.
      if (idx >= styles.size() || seen[idx] != (el.is_end ? 1 : 0))
        return bad_op("a style anchor out of order");
      seen[idx] = el.is_end ? 2 : 1;
      running = el.is_end ? set_without(running, idx) : set_with(running, idx);
    }
    el.styles = running;
  }
  for (uint8_t s : seen)
    if (s != 2) return bad_op("a style without both anchors");
  styles_ = std::move(styles);
  for (uint32_t i = 0; i < styles_.size(); ++i) {
    if (!style_index_.try_emplace(id_key(styles_[i].id.id()), i).second) {
      clear();
      return bad_op("two styles with one id");
    }
  }
  tree_.assign(std::move(elems));
  return {};
}

std::string TextState::to_string() const {
  std::string out;
  out.reserve(len_utf8());
  tree_.for_each([&](const TextElem& e) { out += e.text; });
  return out;
}

std::vector<DeltaItem> TextState::to_delta() const {
  std::vector<DeltaItem> out;
  tree_.for_each_tagged([&](const TextElem& e, uint32_t above) {
    if (e.is_anchor() || e.text.empty()) return;
    const auto& attrs = attributes_of(e.styles, above);
    // Compares attributes, not set ids, because different sets can resolve to the same attributes;
    // such neighbours become one item even with anchors between them.
    if (!out.empty() && out.back().attributes == attrs) {
      out.back().insert += e.text;
    } else {
      out.push_back({e.text, attrs});
    }
  });
  return out;
}

Result<uint32_t, ZuvoError> TextState::unicode_from_utf8(uint32_t pos) const {
  if (pos > len_utf8()) return ZuvoError::OutOfBound(pos, len_utf8(), "Position: utf-8 index");
  if (pos == 0) return 0u;
  uint64_t off;
  Tree::Cursor c = tree_.find_left(&TextMetric::utf8, pos, &off);
  const std::string& t = c.elem().text;
  // A byte of the form 10xxxxxx continues a character, so the index would cut it. In "aé", index 2
  // is refused, while 3, the end of the run, gives 2.
  if (off < t.size() && (static_cast<unsigned char>(t[off]) & 0xC0) == 0x80)
    return ZuvoError::UTF8InUnicodeCodePoint(pos);
  return static_cast<uint32_t>(tree_.prefix(c).unicode) +
         utf8_scalar_count(std::string_view(t).substr(0, off));
}

Result<uint32_t, ZuvoError> TextState::unicode_from_utf16(uint32_t pos) const {
  if (pos > len_utf16()) return ZuvoError::OutOfBound(pos, len_utf16(), "Position: utf-16 index");
  if (pos == 0) return 0u;
  uint64_t off;
  Tree::Cursor c = tree_.find_left(&TextMetric::utf16, pos, &off);
  const std::string& t = c.elem().text;
  uint32_t units = 0, scalars = 0;
  size_t i = 0;
  while (units < off && i < t.size()) {
    unsigned char b = t[i];
    // Characters of four UTF-8 bytes take two UTF-16 units, the rest one. If such a character
    // follows "a", index 2 makes the count jump from 1 to 3, which the check after the loop
    // reports as a split character.
    units += b >= 0xF0 ? 2 : 1;
    ++scalars;
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
  }
  if (units != off) return ZuvoError::UTF16InUnicodeCodePoint(pos);
  return static_cast<uint32_t>(tree_.prefix(c).unicode) + scalars;
}

// Expects pos to be no greater than the character count; a character index cannot fall inside a
// character, so no error result is needed.
uint32_t TextState::utf8_from_unicode(uint32_t pos) const {
  if (pos == 0) return 0;
  uint64_t off;
  Tree::Cursor c = tree_.find_left(&TextMetric::unicode, pos, &off);
  return static_cast<uint32_t>(tree_.prefix(c).utf8 +
                               utf8_offset_of(c.elem().text, static_cast<uint32_t>(off)));
}

uint32_t TextState::utf16_from_unicode(uint32_t pos) const {
  if (pos == 0) return 0;
  uint64_t off;
  Tree::Cursor c = tree_.find_left(&TextMetric::unicode, pos, &off);
  std::string_view t = c.elem().text;
  return static_cast<uint32_t>(tree_.prefix(c).utf16 +
                               utf16_len(t.substr(0, utf8_offset_of(t, static_cast<uint32_t>(off)))));
}

}  // namespace zuvo::state
