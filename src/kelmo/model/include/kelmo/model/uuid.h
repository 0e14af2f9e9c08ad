#pragma once
// Version-4 UUIDs from the system random source, and the peer ids derived from them.

#include <array>
#include <cstdint>
#include <string>

#include "kelmo/model/model_error.h"

namespace kelmo {

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 random bytes with the version (4) and variant (10xx) bits set.
ModelResult<UuidBytes> uuid_v4_bytes();
// Lowercase hyphenated form: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_text(const UuidBytes& bytes);
ModelResult<std::string> uuid_v4();

// The fixed peer of the bootstrap document: "KELMO" then 00 00 01, big-endian.
inline constexpr std::uint64_t kBootstrapPeer = 0x4B454C4D4F000001ULL;

// The first eight bytes of a UUID, big-endian.
std::uint64_t peer_id_from_uuid(const UuidBytes& bytes);
// Draws UUIDs until the peer id is neither the bootstrap peer nor all ones.
ModelResult<std::uint64_t> random_runtime_peer_id();

}  // namespace kelmo
