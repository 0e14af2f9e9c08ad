#pragma once
// Small, fast hashing helpers for the engine's keys.

#include <cstddef>
#include <cstdint>

namespace zuvo {

// A full-avalanche 64-bit mix, so that small or patterned keys spread over hash buckets.
constexpr std::uint64_t hash_mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

constexpr std::size_t hash_combine(std::size_t seed, std::size_t value) noexcept {
  return static_cast<std::size_t>(
      hash_mix(static_cast<std::uint64_t>(seed) * 0x9e3779b97f4a7c15ULL + value));
}

}  // namespace zuvo
