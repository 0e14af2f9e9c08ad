/*
 * Checks workspace ids and turns them into folder names. Validation walks the id one UTF-8
 * sequence at a time and returns the first problem found, or nothing when the id is acceptable.
 * The folder name is a hash of the id's bytes and does no validation itself.
 */
#include "workspace_id.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "kelmo/sync_server/sync_service.h"

namespace kelmo::sync_server {

namespace {

// The length of the UTF-8 sequence starting at text[at] when it is well formed (shortest form,
// no surrogate, at most U+10FFFF), else 0.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char b = byte(at + i);
    if ((b & 0xC0) != 0x80) return 0;
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 passes the byte checks but yields 0, below 0x800, and is refused here as overlong.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::optional<std::string> validate_workspace_id(std::string_view id) {
  if (id.empty()) return "workspace id is empty";
  if (id.size() > kMaxWorkspaceIdBytes) return "workspace id is too long";
  for (std::size_t at = 0; at < id.size();) {
    const std::size_t n = utf8_sequence(id, at);
    if (n == 0) return "workspace id is not valid UTF-8";
    // Only single-byte sequences are tested, so U+0080 to U+009F pass.
    if (n == 1 && (static_cast<unsigned char>(id[at]) < 0x20 || id[at] == 0x7F))
      return "workspace id contains a control character";
    at += n;
  }
  return std::nullopt;
}

std::string workspace_folder_name(std::string_view workspace_id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(workspace_id.data(), workspace_id.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1)
    std::abort();  // the digest of a short buffer cannot fail but for a broken library
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0xAF becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace kelmo::sync_server
