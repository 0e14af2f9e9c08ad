#pragma once
// SHA-256 digests: of snapshot bytes (to notice changes made by other processes) and as text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelmo {

using ContentHash = std::array<std::uint8_t, 32>;

ContentHash content_hash(std::span<const std::uint8_t> bytes);
ContentHash content_hash(std::string_view bytes);
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// The same digest of bytes given a piece at a time.
class ContentHasher {
 public:
  ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;
  ~ContentHasher();

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; the hasher is done with afterwards.
  ContentHash finish();

 private:
  void* ctx_;  // the library's digest context
};

}  // namespace kelmo
