#pragma once
// Byte strings as every layer of the engine passes them: owned `Bytes`, borrowed `ByteView`.

#include <cstdint>
#include <span>
#include <vector>

namespace zuvo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace zuvo
