#pragma once
// Helpers shared by the key-value table tests: byte literals and a hand assembler for tables
// whose blocks are deliberately malformed.

#include <xxhash.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo/kv/bytes.h"

namespace zuvo::kv::test {

inline constexpr std::uint32_t kSeed = 0x4F56555Au;  // "ZUVO" little-endian

inline Bytes b(std::string_view s) { return to_bytes(s); }

inline void le16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t xxh(const Bytes& data) { return XXH32(data.data(), data.size(), kSeed); }
inline void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

struct RawBlock {
  std::uint8_t flags = 0;  // bit 7 large, bits 0-6 compression
  Bytes first_key;
  Bytes last_key;
  Bytes stored_payload;  // as it sits in the table, before the checksum
};

// Lays out a table with correct block and meta checksums around whatever the blocks hold.
inline Bytes assemble(const std::vector<RawBlock>& blocks) {
  Bytes out = b("ZUVO");
  out.push_back(0);
  std::vector<std::uint32_t> offsets;
  for (const RawBlock& blk : blocks) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    append(out, blk.stored_payload);
    le32(out, xxh(blk.stored_payload));
  }
  const auto m = static_cast<std::uint32_t>(out.size());
  le32(out, static_cast<std::uint32_t>(blocks.size()));
  Bytes entries;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    le32(entries, offsets[i]);
    le16(entries, static_cast<std::uint32_t>(blocks[i].first_key.size()));
    append(entries, blocks[i].first_key);
    entries.push_back(blocks[i].flags);
    if ((blocks[i].flags & 0x80) == 0) {
      le16(entries, static_cast<std::uint32_t>(blocks[i].last_key.size()));
      append(entries, blocks[i].last_key);
    }
  }
  append(out, entries);
  le32(out, xxh(entries));
  le32(out, m);
  return out;
}

inline std::string hex(ByteView v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : v) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
    s.push_back(' ');
  }
  return s;
}

}  // namespace zuvo::kv::test
