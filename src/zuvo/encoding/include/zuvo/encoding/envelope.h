#pragma once
// The export envelope every blob travels in:
//
//   offset 0   4 bytes  magic "zuvo"
//   offset 4  12 bytes  zero (part of the MD5 digest for the outdated modes 1 and 2)
//   offset 16  4 bytes  xxHash32 of bytes[20..] with seed "ZUVO" (u32 LE), little-endian
//   offset 20  2 bytes  encode mode, big-endian (3 snapshot, 4 updates)
//   offset 22           body

#include <array>
#include <cstdint>
#include <functional>

#include "zuvo/columnar/byte_io.h"
#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/encoding.h"

namespace zuvo::encoding {

inline constexpr size_t kHeaderSize = 22;
inline constexpr uint32_t kXxhSeed = 0x4F56555A;  // "ZUVO" read little-endian

struct ParsedHeader {
  EncodeMode mode;
  std::array<uint8_t, 16> checksum;
  ByteView covered;  // bytes[20..]
  ByteView body;     // bytes[22..]
};

Result<ParsedHeader, ZuvoError> parse_header_and_body(ByteView bytes, bool check_checksum);

// Header, then the body from `body`, then the checksum.
Bytes encode_with(EncodeMode mode, const std::function<void(Bytes&)>& body);

// RFC 1321 digest (only to check outdated headers).
std::array<uint8_t, 16> md5(ByteView data);

}  // namespace zuvo::encoding
