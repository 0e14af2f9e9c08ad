// ID byte form (12 bytes, big-endian, unlike the little-endian container id):
//
//   [peer: u64 BE][counter: i32 BE]

#include "zuvo/common/id.h"

#include <charconv>

namespace zuvo {

std::string ID::to_string() const { return std::to_string(counter) + "@" + std::to_string(peer); }

// Splits at the first '@' and needs a complete decimal number on both sides: "5@7" gives counter 5
// and peer 7, while "@7", "5@" and "5@7x" give nullopt.
std::optional<ID> ID::parse(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  Counter c = 0;
  PeerID p = 0;
  auto counter_text = text.substr(0, at);
  auto peer_text = text.substr(at + 1);
  if (counter_text.empty() || peer_text.empty()) return std::nullopt;
  auto r1 = std::from_chars(counter_text.data(), counter_text.data() + counter_text.size(), c);
  // from_chars stops at the first character it can't use, so the end pointer is compared too; the
  // error code covers overflow.
  if (r1.ec != std::errc() || r1.ptr != counter_text.data() + counter_text.size()) {
    return std::nullopt;
  }
  auto r2 = std::from_chars(peer_text.data(), peer_text.data() + peer_text.size(), p);
  if (r2.ec != std::errc() || r2.ptr != peer_text.data() + peer_text.size()) return std::nullopt;
  return ID(p, c);
}

std::array<std::uint8_t, ID::kByteSize> ID::to_bytes() const {
  std::array<std::uint8_t, kByteSize> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(peer >> (56 - 8 * i));
  // Shifting the unsigned form keeps the bit pattern of a negative counter: -1 becomes four 0xff
  // bytes, and the cast in from_bytes turns them back into -1.
  auto c = static_cast<std::uint32_t>(counter);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
  return out;
}

Result<ID, ZuvoError> ID::from_bytes(std::span<const std::uint8_t> bytes) {
  // The loops below index twelve bytes without further checks, so other lengths must stop here.
  if (bytes.size() != kByteSize) {
    return ZuvoError::DecodeError("Invalid ID bytes. Expected 12 bytes but got " +
                                  std::to_string(bytes.size()) + " bytes");
  }
  PeerID p = 0;
  for (int i = 0; i < 8; ++i) p = (p << 8) | bytes[i];
  std::uint32_t c = 0;
  for (int i = 8; i < 12; ++i) c = (c << 8) | bytes[i];
  return ID(p, static_cast<Counter>(c));
}

std::ostream& operator<<(std::ostream& os, const ID& id) { return os << id.to_string(); }

// The leading L tells a lamport form from an ID: lamport 5 of peer 7 prints as L5@7, the ID with
// counter 5 as 5@7.
std::string IdLp::to_string() const {
  return "L" + std::to_string(lamport) + "@" + std::to_string(peer);
}

std::ostream& operator<<(std::ostream& os, const IdLp& id) { return os << id.to_string(); }

std::ostream& operator<<(std::ostream& os, const IdFull& id) {
  return os << id.counter << "@" << id.peer << " L" << id.lamport;
}

std::ostream& operator<<(std::ostream& os, const CounterSpan& span) {
  return os << span.start << ".." << span.end;
}

std::ostream& operator<<(std::ostream& os, const IdSpan& span) {
  return os << span.peer << ":" << span.counter;
}

}  // namespace zuvo
