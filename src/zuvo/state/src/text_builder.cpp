#include "zuvo/state/text_builder.h"

#include <vector>

namespace zuvo::state {

using oplog::TextArena;
using oplog::utf16_len;
using oplog::utf8_offset_of;

uint32_t TextBuilder::bytes_of(const Piece& p, uint32_t k) const {
  if (p.bytes == p.unicode) return k;  // ASCII: one byte a scalar
  return static_cast<uint32_t>(utf8_offset_of(p.view(), k));
}

TextBuilder::Tree::Cursor TextBuilder::find(uint32_t pos, uint64_t* off) const {
  if (finger_) {
    // Walk from the finger's element towards pos, within its leaf.
    const auto& elems = finger_->elems;
    auto* leaf = const_cast<Tree::Leaf*>(finger_);
    uint64_t start = finger_start_;
    if (pos > start) {
      for (size_t i = finger_idx_; i < elems.size(); ++i) {
        if (pos - start <= elems[i].unicode) {
          *off = pos - start;
          return Tree::Cursor{leaf, static_cast<int>(i)};
        }
        start += elems[i].unicode;
      }
    } else {
      for (size_t i = finger_idx_; i-- > 0;) {
        start -= elems[i].unicode;
        if (pos > start) {
          *off = pos - start;
          return Tree::Cursor{leaf, static_cast<int>(i)};
        }
      }
    }
  }
  return tree_.find_left(&Metric::unicode, pos, off);
}

void TextBuilder::point_at(Tree::Cursor c, uint32_t pos) {
  finger_ = c.leaf;
  finger_idx_ = static_cast<size_t>(c.idx);
  finger_start_ = pos;
}

TextBuilder::Tree::Cursor TextBuilder::split(Tree::Cursor c, uint32_t k) {
  Piece rest = c.elem();
  uint32_t b = bytes_of(rest, k);
  tree_.update(c, [&](Piece& p) {
    p.bytes = b;
    p.unicode = k;
  });
  rest.id = rest.id.inc(static_cast<Counter>(k));
  rest.text += b;
  rest.bytes -= b;
  rest.unicode -= k;
  return tree_.insert(Tree::Cursor{c.leaf, c.idx + 1}, rest);
}

void TextBuilder::drop_front(Tree::Cursor c, uint32_t k) {
  uint32_t b = bytes_of(c.elem(), k);
  tree_.update(c, [&](Piece& p) {
    p.id = p.id.inc(static_cast<Counter>(k));
    p.text += b;
    p.bytes -= b;
    p.unicode -= k;
  });
}

Result<void, ZuvoError> TextBuilder::insert(uint32_t pos, const TextArena::Slice& text,
                                            uint32_t unicode, IdFull id) {
  if (pos > len()) return ZuvoError::OutOfBound(pos, len(), "Position: text insert");
  if (text.len == 0) return {};
  if (chunks_.empty() || chunks_.back() != text.chunk) chunks_.push_back(text.chunk);
  Piece piece{id, text.view().data(), text.len, unicode};
  Tree::Cursor c = tree_.begin();
  if (pos > 0) {
    uint64_t off;
    c = find(pos, &off);
    const Piece& left = c.elem();
    if (off < left.unicode) {
      c = split(c, static_cast<uint32_t>(off));
    } else if (left.id.inc(static_cast<Counter>(left.unicode)) == id &&
               left.text + left.bytes == piece.text) {
      // Typing on: the run and its bytes both continue.
      point_at(c, pos - left.unicode);
      tree_.update(c, [&](Piece& p) {
        p.bytes += piece.bytes;
        p.unicode += unicode;
      });
      return {};
    } else {
      ++c.idx;  // right after the element: at the end of its leaf, insert appends there
    }
  }
  point_at(tree_.insert(c, piece), pos);
  return {};
}

Result<void, ZuvoError> TextBuilder::erase(uint32_t pos, uint32_t len) {
  if (static_cast<uint64_t>(pos) + len > this->len())
    return ZuvoError::OutOfBound(static_cast<uint64_t>(pos) + len, this->len(),
                                 "Position: text delete");
  if (len == 0) return {};
  uint64_t off;
  Tree::Cursor c = find(pos + 1, &off);
  uint32_t k = static_cast<uint32_t>(off) - 1;
  const uint32_t u = c.elem().unicode;
  if (k + len < u) {
    // Inside one run: cut its middle out.
    if (k > 0) c = split(c, k);
    drop_front(c, len);
    point_at(c, pos);
    return {};
  }
  if (k > 0) {
    // Keep the run's head; the rest of it goes.
    tree_.update(c, [&](Piece& p) {
      p.bytes = bytes_of(p, k);
      p.unicode = k;
    });
    len -= u - k;
    Tree::advance(c);
  }
  while (len > 0) {
    uint32_t n = c.elem().unicode;
    if (n > len) {
      drop_front(c, len);
      break;
    }
    c = tree_.erase(c);
    len -= n;
  }
  // Everything from pos on that went is gone: c is at what now starts at pos (or at the end).
  point_at(c, pos);
  return {};
}

void TextBuilder::install(TextState& state) const {
  size_t pieces = 0;
  tree_.for_each([&](const Piece&) { ++pieces; });
  std::vector<TextElem> elems;
  elems.reserve(pieces);
  tree_.for_each([&](const Piece& p) {
    // A piece whose ids continue the element before joins it (rare: most pieces stand alone).
    if (!elems.empty()) {
      TextElem& last = elems.back();
      if (last.id.inc(static_cast<Counter>(last.unicode)) == p.id) {
        last.text.append(p.view());
        last.unicode += p.unicode;
        return;
      }
    }
    TextElem& e = elems.emplace_back();
    e.id = p.id;
    e.text.assign(p.view());
    e.unicode = p.unicode;
  });
  for (TextElem& e : elems)
    e.utf16 = e.text.size() == e.unicode ? e.unicode : utf16_len(e.text);
  // Plain text has no anchors, which is all that assign can refuse.
  (void)state.assign(std::move(elems), {});
}

}  // namespace zuvo::state
