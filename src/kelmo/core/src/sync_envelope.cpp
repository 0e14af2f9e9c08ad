/*
 * Packs a version vector and a payload into one byte buffer and unpacks it again. The layout is
 * magic, a four-byte text length, the vector as JSON text, then the payload up to the end of the
 * buffer. The payload has no length of its own, so any bytes after the text count as payload.
 * Encoding and decoding apply the same size limit to the text.
 */
#include "kelmo/core/sync_envelope.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "version_vector_json.h"

namespace kelmo {

// Peers are quoted because JSON object keys must be strings; peer 7 with end 3 gives {"7":3}, and
// an empty vector gives {}.
std::string version_vector_json_text(const zuvo::VersionVector& vv) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  bool first = true;
  for (const auto& [peer, end] : vv) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += std::to_string(peer);
    out += "\":";
    out += std::to_string(end);
  }
  out.push_back('}');
  return out;
}

KelmoResult<zuvo::VersionVector> version_vector_from_json_text(std::string_view text,
                                                               std::string_view what) {
  nlohmann::json parsed;
  // The parser throws on malformed text; catching here keeps failures in the returned result.
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return KelmoError::json(std::string(what) + " is not valid JSON: " + e.what());
  }
  return detail::version_vector_from_json(parsed, what);
}

KelmoResult<std::vector<std::uint8_t>> encode_sync_envelope(const SyncEnvelope& envelope) {
  const std::string text = version_vector_json_text(envelope.version_vector);
  if (text.size() > kMaxSyncVersionVectorBytes) {
    return KelmoError::invalid_sync_envelope(envelope_detail::kVersionVectorTooLarge);
  }
  std::vector<std::uint8_t> out(kSyncEnvelopeHeaderBytes + text.size() + envelope.payload.size());
  std::memcpy(out.data(), kSyncEnvelopeMagic.data(), kSyncEnvelopeMagic.size());
  const auto length = static_cast<std::uint32_t>(text.size());
  // Most significant byte first, whatever the host's byte order: a length of 300 is stored as 0,
  // 0, 1, 44.
  out[8] = static_cast<std::uint8_t>(length >> 24);
  out[9] = static_cast<std::uint8_t>(length >> 16);
  out[10] = static_cast<std::uint8_t>(length >> 8);
  out[11] = static_cast<std::uint8_t>(length);
  std::memcpy(out.data() + kSyncEnvelopeHeaderBytes, text.data(), text.size());
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!envelope.payload.empty()) {
    std::memcpy(out.data() + kSyncEnvelopeHeaderBytes + text.size(), envelope.payload.data(),
                envelope.payload.size());
  }
  return out;
}

KelmoResult<SyncEnvelope> decode_sync_envelope(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSyncEnvelopeHeaderBytes ||
      std::memcmp(bytes.data(), kSyncEnvelopeMagic.data(), kSyncEnvelopeMagic.size()) != 0) {
    return KelmoError::invalid_sync_envelope(envelope_detail::kMissingV2Magic);
  }
  const std::uint32_t length = (std::uint32_t{bytes[8]} << 24) | (std::uint32_t{bytes[9]} << 16) |
                               (std::uint32_t{bytes[10]} << 8) | std::uint32_t{bytes[11]};
  // The header check above keeps this subtraction from wrapping below zero.
  if (length > kMaxSyncVersionVectorBytes || bytes.size() - kSyncEnvelopeHeaderBytes < length) {
    return KelmoError::invalid_sync_envelope(envelope_detail::kInvalidVersionVectorLength);
  }
  const auto* text = reinterpret_cast<const char*>(bytes.data() + kSyncEnvelopeHeaderBytes);
  SyncEnvelope out;
  ZUVO_ASSIGN_OR_RETURN(out.version_vector,
                        version_vector_from_json_text({text, length}, "version vector"));
  const auto rest = bytes.subspan(kSyncEnvelopeHeaderBytes + length);
  out.payload.assign(rest.begin(), rest.end());
  return out;
}

}  // namespace kelmo
