#pragma once
// Checksums and LZ4 frames for stored blocks.

#include <cstdint>

#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/kv/bytes.h"

namespace zuvo::kv {

// xxHash32 seed: the ASCII bytes "ZUVO" read as a little-endian u32.
inline constexpr std::uint32_t kChecksumSeed = 0x4F56555Au;

std::uint32_t checksum(ByteView data);

// One LZ4 frame: independent blocks, no block or content checksum, no content size, no
// dictionary, maximum block size chosen from the payload length. Empty on encoder failure.
Bytes lz4_frame_compress(ByteView payload);

// Accepts any valid frame (and frames back to back). Fails with the decompressor's description.
Result<Bytes, ZuvoError> lz4_frame_decompress(ByteView frame);

inline void put_u16_le(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32_le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint16_t get_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace zuvo::kv
