#pragma once
// Identifiers of operations: who made one (PeerID), where it stands in that peer's history
// (Counter) and in causal order (Lamport), and runs of them (CounterSpan, IdSpan).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "zuvo/common/error.h"
#include "zuvo/common/hash.h"
#include "zuvo/common/result.h"

namespace zuvo {

using PeerID = std::uint64_t;
using Counter = std::int32_t;
using Lamport = std::uint32_t;

// Reserved: never the peer of a real replica.
inline constexpr PeerID kPeerIdMax = std::numeric_limits<PeerID>::max();

// One atomic operation: peer and counter. Plain data; ordered by peer, then counter.
struct ID {
  PeerID peer = 0;
  Counter counter = 0;

  static constexpr std::size_t kByteSize = 12;

  constexpr ID() = default;
  constexpr ID(PeerID p, Counter c) : peer(p), counter(c) {}

  constexpr ID inc(Counter n) const { return ID(peer, counter + n); }

  // "{counter}@{peer}", e.g. 5@42.
  std::string to_string() const;
  // Parses the text form; nullopt on anything else.
  static std::optional<ID> parse(std::string_view text);

  // Peer as 8 bytes big-endian, then the counter as 4 bytes big-endian.
  std::array<std::uint8_t, kByteSize> to_bytes() const;
  // Requires exactly 12 bytes; otherwise a DecodeError whose text is
  // "Invalid ID bytes. Expected 12 bytes but got {n} bytes".
  static Result<ID, ZuvoError> from_bytes(std::span<const std::uint8_t> bytes);

  friend constexpr bool operator==(const ID&, const ID&) = default;
  friend constexpr auto operator<=>(const ID&, const ID&) = default;
};

std::ostream& operator<<(std::ostream& os, const ID& id);

// An operation named by its Lamport timestamp and peer. Unique within a document; the total order
// (Lamport first, peer second) decides every last-writer-wins question.
struct IdLp {
  Lamport lamport = 0;
  PeerID peer = 0;

  constexpr IdLp() = default;
  constexpr IdLp(PeerID p, Lamport l) : lamport(l), peer(p) {}

  constexpr IdLp inc(Lamport n) const { return IdLp(peer, lamport + n); }

  // "L{lamport}@{peer}".
  std::string to_string() const;

  // Member order above makes the defaulted comparison (lamport, peer).
  friend constexpr bool operator==(const IdLp&, const IdLp&) = default;
  friend constexpr auto operator<=>(const IdLp&, const IdLp&) = default;
};

std::ostream& operator<<(std::ostream& os, const IdLp& id);

// An ID together with its Lamport timestamp.
struct IdFull {
  PeerID peer = 0;
  Counter counter = 0;
  Lamport lamport = 0;

  constexpr IdFull() = default;
  constexpr IdFull(PeerID p, Counter c, Lamport l) : peer(p), counter(c), lamport(l) {}

  constexpr ID id() const { return ID(peer, counter); }
  constexpr IdLp idlp() const { return IdLp(peer, lamport); }
  // Atoms of one change have consecutive counters and Lamports.
  constexpr IdFull inc(Counter n) const {
    return IdFull(peer, counter + n, lamport + static_cast<Lamport>(n));
  }

  friend constexpr bool operator==(const IdFull&, const IdFull&) = default;
};

std::ostream& operator<<(std::ostream& os, const IdFull& id);

// A run of counters. Forward when start < end (start inclusive, end exclusive); backward when
// start > end, covering start down to end + 1 (deletions made right to left). start == end is
// empty. Both directions list their counters in the order they were produced.
struct CounterSpan {
  Counter start = 0;
  Counter end = 0;

  constexpr CounterSpan() = default;
  constexpr CounterSpan(Counter s, Counter e) : start(s), end(e) {}

  constexpr bool is_reversed() const { return start > end; }
  constexpr bool empty() const { return start == end; }
  // Number of counters covered (absolute difference).
  constexpr Counter len() const { return start <= end ? end - start : start - end; }
  // +1 for forward spans (and empty ones), -1 for backward ones.
  constexpr int direction() const { return start > end ? -1 : 1; }

  // Smallest and largest counter covered; only meaningful when non-empty.
  constexpr Counter min() const { return start <= end ? start : end + 1; }
  constexpr Counter max() const { return start <= end ? end - 1 : start; }
  // Exclusive end of the covered range in ascending order: max() + 1.
  constexpr Counter norm_end() const { return start <= end ? end : start + 1; }
  // The same counters as a forward span.
  constexpr CounterSpan normalized() const { return CounterSpan(min(), norm_end()); }
  // The same counters walked in the opposite direction.
  constexpr CounterSpan reversed() const {
    if (start == end) return *this;
    return start < end ? CounterSpan(end - 1, start - 1) : CounterSpan(end + 1, start + 1);
  }

  constexpr bool contains(Counter c) const {
    return start <= end ? (start <= c && c < end) : (end < c && c <= start);
  }

  // Offsets from..to along the span's own direction. Requires from <= to <= len().
  constexpr CounterSpan slice(Counter from, Counter to) const {
    return start <= end ? CounterSpan(start + from, start + to)
                        : CounterSpan(start - from, start - to);
  }

  // Adjacent and in the same direction (empty spans never merge).
  constexpr bool can_merge(const CounterSpan& next) const {
    return !empty() && !next.empty() && end == next.start && is_reversed() == next.is_reversed();
  }

  friend constexpr bool operator==(const CounterSpan&, const CounterSpan&) = default;
};

std::ostream& operator<<(std::ostream& os, const CounterSpan& span);

// A run of consecutive operations of one peer.
struct IdSpan {
  PeerID peer = 0;
  CounterSpan counter;

  constexpr IdSpan() = default;
  constexpr IdSpan(PeerID p, CounterSpan c) : peer(p), counter(c) {}
  constexpr IdSpan(PeerID p, Counter start, Counter end) : peer(p), counter(start, end) {}
  // The forward span of `len` operations starting at `id`.
  static constexpr IdSpan from_id(ID id, Counter len) {
    return IdSpan(id.peer, id.counter, id.counter + len);
  }

  constexpr Counter len() const { return counter.len(); }
  constexpr bool empty() const { return counter.empty(); }
  constexpr bool is_reversed() const { return counter.is_reversed(); }
  // First operation in the span's own order.
  constexpr ID id_start() const { return ID(peer, counter.start); }
  // Last operation in the span's own order; only meaningful when non-empty.
  constexpr ID id_last() const {
    return ID(peer, counter.is_reversed() ? counter.end + 1 : counter.end - 1);
  }
  constexpr ID norm_id_start() const { return ID(peer, counter.min()); }
  constexpr ID norm_id_end() const { return ID(peer, counter.norm_end()); }
  constexpr IdSpan normalized() const { return IdSpan(peer, counter.normalized()); }

  constexpr bool contains(ID id) const { return id.peer == peer && counter.contains(id.counter); }
  constexpr IdSpan slice(Counter from, Counter to) const {
    return IdSpan(peer, counter.slice(from, to));
  }

  // Same peer, adjacent, same direction.
  constexpr bool can_merge(const IdSpan& next) const {
    return peer == next.peer && counter.can_merge(next.counter);
  }
  // Appends `next` if can_merge(next); returns whether it did.
  constexpr bool try_merge(const IdSpan& next) {
    if (!can_merge(next)) return false;
    counter.end = next.counter.end;
    return true;
  }

  friend constexpr bool operator==(const IdSpan&, const IdSpan&) = default;
};

std::ostream& operator<<(std::ostream& os, const IdSpan& span);

struct IdHash {
  std::size_t operator()(const ID& id) const noexcept {
    return static_cast<std::size_t>(hash_mix(
        id.peer ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id.counter)) << 1)));
  }
};

struct IdLpHash {
  std::size_t operator()(const IdLp& id) const noexcept {
    return static_cast<std::size_t>(
        hash_mix(id.peer ^ (static_cast<std::uint64_t>(id.lamport) << 1)));
  }
};

// Peers are random 64-bit numbers, but tests and old documents use small ones: mix anyway.
struct PeerIdHash {
  std::size_t operator()(PeerID peer) const noexcept {
    return static_cast<std::size_t>(hash_mix(peer));
  }
};

}  // namespace zuvo

template <>
struct std::hash<zuvo::ID> : zuvo::IdHash {};
template <>
struct std::hash<zuvo::IdLp> : zuvo::IdLpHash {};
