#pragma once
// Base64 with the URL-safe alphabet ("-" and "_" for "+" and "/") and no "=" padding.

#include <cstdint>
#include <span>
#include <string>

namespace kelmo {

std::string base64url_nopad(std::span<const std::uint8_t> bytes);

}  // namespace kelmo
