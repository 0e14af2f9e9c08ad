/*
 * Draws random UUIDs from OpenSSL, formats them as hyphenated hex text and packs their leading
 * bytes into 64-bit peer ids.
 */
#include "kelmo/model/uuid.h"

#include <openssl/rand.h>

#include "kelmo/model/content_hash.h"

namespace kelmo {

ModelResult<UuidBytes> uuid_v4_bytes() {
  UuidBytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return ModelError::random();
  // Version 4 goes in the high nibble and the variant in the top two bits of byte 8: 0xFF, 0xFF
  // become 0x4F, 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string uuid_text(const UuidBytes& bytes) {
  const std::string hex = to_lower_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

ModelResult<std::string> uuid_v4() {
  ZUVO_ASSIGN_OR_RETURN(UuidBytes b, uuid_v4_bytes());
  return uuid_text(b);
}

std::uint64_t peer_id_from_uuid(const UuidBytes& bytes) {
  std::uint64_t v = 0;
  // Big-endian: bytes[0] ends up most significant.
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[static_cast<std::size_t>(i)];
  return v;
}

ModelResult<std::uint64_t> random_runtime_peer_id() {
  for (;;) {
    ZUVO_ASSIGN_OR_RETURN(UuidBytes b, uuid_v4_bytes());
    std::uint64_t peer = peer_id_from_uuid(b);
    // Reserved values are drawn again.
    if (peer != kBootstrapPeer && peer != ~std::uint64_t{0}) return peer;
  }
}

}  // namespace kelmo
