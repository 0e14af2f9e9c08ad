/*
 * Fills buffers with random bytes and builds version 4 UUIDs from them. OpenSSL is asked first; if
 * it fails, the kernel fills the buffer from its start, and std::random_device supplies whatever
 * the kernel left undone.
 */
#include "kelmo/core/random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "kelmo/model/uuid.h"

namespace kelmo {

void fill_random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  // OpenSSL could not seed itself; ask the kernel directly.
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (done < out.size()) {
    std::random_device device;
    for (; done < out.size(); ++done) out[done] = static_cast<std::uint8_t>(device());
  }
}

std::array<std::uint8_t, 16> new_uuid_v4_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random_bytes(bytes);
  // The high four bits become the version, 4: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the variant: 0xFF turns into 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

std::string new_uuid_v4() { return uuid_text(new_uuid_v4_bytes()); }

}  // namespace kelmo
