/*
 * Implements the operations of a change and the changes themselves: how many counters they take,
 * how they are cut and joined, and roughly how large they are. Text lives in append-only chunks
 * shared by slices, so cutting or joining text inserts only adjusts offsets. Atoms are the common
 * unit: an op covers atom_len() consecutive counters, and Change::slice turns a range of the
 * change into ranges of its ops. Slicing and merging mirror each other, and a delete keeps its
 * direction through both.
 */
#include "zuvo/oplog/op.h"

#include <algorithm>
#include <cassert>

namespace zuvo::oplog {

TextArena::Slice TextArena::append(std::string_view text) {
  // A text is never spread over two chunks. With a chunk size of 10 and 7 bytes used, a text of 4
  // opens a new chunk; one of 25 gets a chunk reserved for 25. Older slices share ownership of the
  // chunk left behind.
  if (!current_ || current_->bytes.size() + text.size() > chunk_size_) {
    current_ = std::make_shared<TextChunk>();
    current_->bytes.reserve(std::max(chunk_size_, text.size()));
  }
  Slice s{current_, static_cast<uint32_t>(current_->bytes.size()),
          static_cast<uint32_t>(text.size())};
  // Reserved up front, so appending never moves the bytes that other slices view.
  current_->bytes.append(text);
  return s;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so C3 A9 counts as one. It
// does not validate its input.
uint32_t utf8_scalar_count(std::string_view s) {
  uint32_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

uint32_t utf16_len(std::string_view s) {
  uint32_t n = 0;
  for (unsigned char c : s) {
    // A lead byte from F0 up starts a four-byte character, which takes a surrogate pair in UTF-16.
    // The letter a followed by such a character gives 1 + 2 = 3.
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

// Byte offset just after the first n characters, or the end of s if it has fewer. For a one-byte
// character followed by a two-byte one, n = 2 gives 3.
size_t utf8_offset_of(std::string_view s, uint32_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

// The number of counters the op occupies. The next op of a change starts at counter + atom_len(),
// which the merge tests and check_change rely on.
uint32_t Op::atom_len() const {
  return std::visit(
      [](const auto& c) -> uint32_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ListInsert>) {
          return static_cast<uint32_t>(c.values.size());
        } else if constexpr (std::is_same_v<T, TextInsert>) {
          return c.unicode_len;
        } else if constexpr (std::is_same_v<T, ListDelete>) {
          return static_cast<uint32_t>(c.len());
        } else {
          return 1;
        }
      },
      content);
}

// Atoms [from, to) as an op of their own, with the counter and position moved along. The range
// must not be empty.
Op Op::slice(uint32_t from, uint32_t to) const {
  assert(from < to && to <= atom_len());
  if (auto* l = std::get_if<ListInsert>(&content)) {
    // Copy only the sliced values, never the whole run.
    return Op{counter + static_cast<Counter>(from), container,
              ListInsert{std::vector<ZuvoValue>(l->values.begin() + from, l->values.begin() + to),
                         l->pos + from}};
  }
  Op out{counter + static_cast<Counter>(from), container, content};
  if (from == 0 && to == atom_len()) return out;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ListInsert>) {
          c.values = std::vector<ZuvoValue>(c.values.begin() + from, c.values.begin() + to);
          c.pos += from;
        } else if constexpr (std::is_same_v<T, TextInsert>) {
          std::string_view v = c.slice.view();
          size_t b0 = utf8_offset_of(v, from);
          // Measured from b0, so the characters before the slice are walked once.
          size_t b1 = b0 + utf8_offset_of(v.substr(b0), to - from);
          c.slice.start += static_cast<uint32_t>(b0);
          c.slice.len = static_cast<uint32_t>(b1 - b0);
          c.unicode_len = to - from;
          c.pos += from;
        } else if constexpr (std::is_same_v<T, ListDelete>) {
          int64_t n = c.len();
          if (c.signed_len > 0) {
            c.id_start = c.id_start.inc(static_cast<Counter>(from));
            c.signed_len = to - from;
          } else {
            // A backward delete removes its highest id first, while id_start names the lowest.
            // With id_start at counter 10, pos 9 and signed_len -5, slice(1, 3) covers ids 13 and
            // 12: id_start becomes 12, pos 8 and signed_len -2.
            c.id_start = c.id_start.inc(static_cast<Counter>(n - to));
            c.pos -= from;
            c.signed_len = -static_cast<int64_t>(to - from);
          }
        }
      },
      out.content);
  return out;
}

// The test of try_merge without the change. Keep the conditions of both alike: OpLog::insert_piece
// lets a lone op into a full block on this answer and then counts on try_merge to join it.
bool Op::can_merge(const Op& next) const {
  if (next.container != container || next.counter != counter + static_cast<Counter>(atom_len()))
    return false;
  if (auto* a = std::get_if<TextInsert>(&content)) {
    auto* b = std::get_if<TextInsert>(&next.content);
    // Adjacent positions are not enough: the bytes must also touch in one chunk, since a slice is
    // a single range.
    return b && b->pos == a->pos + a->unicode_len && b->slice.chunk == a->slice.chunk &&
           b->slice.start == a->slice.start + a->slice.len;
  }
  if (auto* a = std::get_if<ListInsert>(&content)) {
    auto* b = std::get_if<ListInsert>(&next.content);
    return b && b->pos == a->pos + a->values.size();
  }
  if (auto* a = std::get_if<ListDelete>(&content)) {
    auto* b = std::get_if<ListDelete>(&next.content);
    if (!b || a->id_start.peer != b->id_start.peer) return false;
    int64_t alen = a->len(), blen = b->len();
    // Deleting forward leaves pos in place, because the following elements move up: ids 10 to 12
    // at pos 5 are continued by id 13 at pos 5. A delete of one atom has no direction of its own
    // and may join either way.
    bool fwd = (a->signed_len > 0 || alen == 1) && (b->signed_len > 0 || blen == 1) &&
               b->pos == a->pos &&
               b->id_start.counter == a->id_start.counter + static_cast<Counter>(alen);
    bool bwd = (a->signed_len < 0 || alen == 1) && (b->signed_len < 0 || blen == 1) &&
               b->pos == a->start_pos() - 1 &&
               b->id_start.counter + static_cast<Counter>(blen) == a->id_start.counter;
    return fwd || bwd;
  }
  return false;
}

// Extends this op by `next` and returns true, or returns false with this op unchanged. `next`
// itself is never modified.
bool Op::try_merge(const Op& next) {
  if (next.container != container || next.counter != counter + static_cast<Counter>(atom_len()))
    return false;
  if (auto* a = std::get_if<TextInsert>(&content)) {
    auto* b = std::get_if<TextInsert>(&next.content);
    if (!b || b->pos != a->pos + a->unicode_len || b->slice.chunk != a->slice.chunk ||
        b->slice.start != a->slice.start + a->slice.len)
      return false;
    a->slice.len += b->slice.len;
    a->unicode_len += b->unicode_len;
    return true;
  }
  if (auto* a = std::get_if<ListInsert>(&content)) {
    auto* b = std::get_if<ListInsert>(&next.content);
    if (!b || b->pos != a->pos + a->values.size()) return false;
    a->values.insert(a->values.end(), b->values.begin(), b->values.end());
    return true;
  }
  if (auto* a = std::get_if<ListDelete>(&content)) {
    auto* b = std::get_if<ListDelete>(&next.content);
    if (!b || a->id_start.peer != b->id_start.peer) return false;
    int64_t alen = a->len(), blen = b->len();
    bool a_fwd = a->signed_len > 0 || alen == 1;
    bool b_fwd = b->signed_len > 0 || blen == 1;
    if (a_fwd && b_fwd && b->pos == a->pos &&
        b->id_start.counter == a->id_start.counter + static_cast<Counter>(alen)) {
      a->signed_len = alen + blen;
      return true;
    }
    bool a_bwd = a->signed_len < 0 || alen == 1;
    bool b_bwd = b->signed_len < 0 || blen == 1;
    if (a_bwd && b_bwd && b->pos == a->start_pos() - 1 &&
        b->id_start.counter + static_cast<Counter>(blen) == a->id_start.counter) {
      // Going backward, the later op holds the lower ids. Id 8 followed by id 7 becomes id_start 7
      // with signed_len -2, and pos stays that of the first delete.
      a->id_start = b->id_start;
      a->signed_len = -(alen + blen);
      return true;
    }
    return false;
  }
  return false;
}

uint32_t raw_op_estimate(ContainerKind kind, uint8_t raw_kind) {
  constexpr uint8_t kListSet = 15;  // a movable list's set, as the change blocks encode it
  switch (kind) {
    case ContainerKind::Counter:
      return 4;
    case ContainerKind::Tree:
      return 8;
    case ContainerKind::MovableList:
      // The top bit of raw_kind is ignored here, so 15 and 143 are both taken as the set.
      return (raw_kind & 0x7f) == kListSet ? 7 : 8;
    default:
      return 6;
  }
}

// A rough size to weigh against kMaxBlockSize, not an exact encoded length. Ten list values count
// 40, or 10 in a text container; a text insert counts its bytes.
uint32_t Op::estimate(ContainerKind kind) const {
  return std::visit(
      [&](const auto& c) -> uint32_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MapSet>) {
          return 3;
        } else if constexpr (std::is_same_v<T, ListInsert>) {
          return static_cast<uint32_t>(c.values.size()) * (kind == ContainerKind::Text ? 1 : 4);
        } else if constexpr (std::is_same_v<T, TextInsert>) {
          return c.slice.len;
        } else if constexpr (std::is_same_v<T, ListDelete>) {
          return 8;
        } else if constexpr (std::is_same_v<T, StyleStart>) {
          return 10;
        } else if constexpr (std::is_same_v<T, StyleEnd>) {
          return 1;
        } else {
          return raw_op_estimate(kind, c.kind);
        }
      },
      content);
}

// Whether `next` can be absorbed into this change. Its deps are dropped by the merge, so a
// dependency on another peer rules it out. Lamports are not compared here; insert_piece does that
// itself.
bool Change::can_merge_right(const Change& next, int64_t merge_interval) const {
  if (next.id.peer != id.peer || next.id.counter != ctr_end()) return false;
  if (next.deps.size() != 1 || next.deps[0].peer != id.peer) return false;
  if (next.timestamp - timestamp > merge_interval) return false;
  return message == next.message;
}

Change Change::slice(uint32_t from, uint32_t to) const {
  Change out;
  out.id = id.inc(static_cast<Counter>(from));
  out.lamport = lamport + from;
  // A slice that starts inside the change depends on the atom just before it: for a change at
  // counter 10, from = 3 gives a dep on counter 12.
  out.deps = from == 0 ? deps : std::vector<ID>{id.inc(static_cast<Counter>(from) - 1)};
  out.timestamp = timestamp;
  out.message = message;
  for (const Op& op : ops) {
    uint32_t s = static_cast<uint32_t>(op.counter - id.counter);
    uint32_t e = s + op.atom_len();
    if (e <= from || s >= to) continue;
    // Converts the overlap to atoms of the op. In a change at 10, an op at 14 with 5 atoms spans 4
    // to 9; slice(6, 8) takes its atoms 2 to 4.
    uint32_t a = std::max(s, from) - s, b = std::min(e, to) - s;
    out.ops.push_back(op.slice(a, b));
  }
  return out;
}

}  // namespace zuvo::oplog
