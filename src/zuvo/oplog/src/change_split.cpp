/*
 * Measures operations and changes against kMaxBlockSize and cuts a change that is too large into a
 * chain of smaller ones. split_change fills one piece at a time, hands it to `emit` by move and
 * opens the next piece with the counter and Lamport that follow. Inserts of text or list values
 * can be cut between atoms, while other operations go into a piece whole. Pieces come out in
 * counter order, so a receiver can append them as they arrive.
 */
#include "zuvo/oplog/change_split.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

namespace zuvo::oplog {

namespace {

// The contents for which Op::estimate reads the container kind. For the rest estimate_of passes a
// placeholder kind and spares the kind_of lookup.
bool kind_matters(const Op& op) {
  return std::holds_alternative<ListInsert>(op.content) ||
         std::holds_alternative<RawOp>(op.content);
}

uint32_t deps_estimate(const Change& c) {
  return std::max<uint32_t>(4, 4 * static_cast<uint32_t>(c.deps.size()));
}

// Atoms [from, from + n) of a text insert whose first `from` atoms take `byte_from` bytes, the
// piece taking `bytes`: cut without walking the text again from its start.
Op text_piece(const Op& op, uint32_t from, size_t byte_from, uint32_t n, size_t bytes) {
  Op out{op.counter + static_cast<Counter>(from), op.container, op.content};
  auto& t = std::get<TextInsert>(out.content);
  // Moves the view inside the shared chunk; no text is copied. `start` counts bytes while `pos`
  // below counts characters, so the two advance by different amounts.
  t.slice.start += static_cast<uint32_t>(byte_from);
  t.slice.len = static_cast<uint32_t>(bytes);
  t.unicode_len = n;
  t.pos += from;
  return out;
}

}  // namespace

uint32_t estimate_of(const Op& op, const ContainerKindOf& kind_of) {
  return op.estimate(kind_matters(op) ? kind_of(op.container) : ContainerKind::Map);
}

uint32_t estimate_of(const Change& c, const ContainerKindOf& kind_of) {
  uint32_t e = deps_estimate(c);
  for (const Op& op : c.ops) e += estimate_of(op, kind_of);
  return e;
}

void split_change(Change change, const ContainerKindOf& kind_of,
                  const std::function<void(Change&&)>& emit) {
  Change piece;
  piece.id = change.id;
  piece.lamport = change.lamport;
  piece.deps = std::move(change.deps);
  piece.timestamp = change.timestamp;
  piece.message = change.message;
  uint32_t w = deps_estimate(piece);  // of the piece being filled
  auto close = [&]() {
    if (piece.ops.empty()) return;
    Change next;
    // `next` must be complete before emit, which moves `piece` away. Depending on the last id of
    // the piece before keeps the chain in order.
    next.id = ID(piece.id.peer, piece.ctr_end());
    next.lamport = piece.lamport_end();
    next.deps = {piece.id_last()};
    next.timestamp = piece.timestamp;
    next.message = piece.message;
    emit(std::move(piece));
    piece = std::move(next);
    w = 4;
  };
  for (Op& op : change.ops) {
    uint32_t est = estimate_of(op, kind_of);
    // An exact fit closes the piece too: were the limit 100 and w 40, an op of 60 would start a
    // new piece.
    if (est >= kMaxBlockSize - std::min(w, kMaxBlockSize)) close();
    const bool is_text = std::holds_alternative<TextInsert>(op.content);
    const bool is_list = std::holds_alternative<ListInsert>(op.content);
    const uint32_t total = op.atom_len();
    uint32_t off = 0;     // atoms already placed in earlier pieces
    size_t byte_off = 0;  // text: their bytes
    if (is_text || is_list) {
      // Must agree with what Op::estimate charges per list value.
      const uint32_t per = is_list && kind_of(op.container) != ContainerKind::Text ? 4 : 1;
      const std::string_view text =
          is_text ? std::get<TextInsert>(op.content).slice.view() : std::string_view();
      while (est > kMaxBlockSize - w) {
        const uint32_t room = kMaxBlockSize - w;
        uint32_t n = std::min(total - off, room / per);
        size_t bytes = 0;
        if (is_text) {
          // Room is in bytes: whole characters that fit.
          const std::string_view rest = text.substr(byte_off);
          n = 0;
          while (n < total - off) {
            const size_t next = bytes + utf8_offset_of(rest.substr(bytes), 1);
            if (next > room) break;
            bytes = next;
            ++n;
          }
        }
        if (n == 0) {
          // Nothing fits beside the ops already placed, so retry with an empty piece before
          // forcing an oversized atom in.
          if (!piece.ops.empty()) {
            close();
            continue;
          }
          n = 1;  // a single character wider than the room
          if (is_text) bytes = utf8_offset_of(text.substr(byte_off), 1);
        }
        // The rest is a single forced atom; the code after the loop places it.
        if (n >= total - off) break;
        piece.ops.push_back(is_text ? text_piece(op, off, byte_off, n, bytes)
                                    : op.slice(off, off + n));
        close();
        off += n;
        byte_off += bytes;
        est = is_text ? static_cast<uint32_t>(text.size() - byte_off) : (total - off) * per;
      }
    }
    w += est;
    if (off == 0)
      piece.ops.push_back(std::move(op));
    else if (is_text)
      piece.ops.push_back(text_piece(op, off, byte_off, total - off,
                                     std::get<TextInsert>(op.content).slice.len - byte_off));
    else
      piece.ops.push_back(op.slice(off, total));
  }
  if (!piece.ops.empty()) emit(std::move(piece));
}

}  // namespace zuvo::oplog
