#pragma once
// Random bytes and version-4 UUIDs from the system's cryptographic random source.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kelmo {

void fill_random_bytes(std::span<std::uint8_t> out);

// 16 random bytes with the version (4) and variant (10xx) bits set.
std::array<std::uint8_t, 16> new_uuid_v4_bytes();
// Lowercase hyphenated form, 36 characters; never fails (see fill_random_bytes).
std::string new_uuid_v4();

}  // namespace kelmo
