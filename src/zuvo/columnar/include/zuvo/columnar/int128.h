#pragma once
// 128-bit integers for the delta columns: every delta of a 64-bit column fits without overflow.

#include <string>

namespace zuvo {

__extension__ using i128 = __int128;
__extension__ using u128 = unsigned __int128;

inline constexpr i128 kI128Max = static_cast<i128>(~static_cast<u128>(0) >> 1);
inline constexpr i128 kI128Min = -kI128Max - 1;

std::string i128_to_string(i128 v);

}  // namespace zuvo
