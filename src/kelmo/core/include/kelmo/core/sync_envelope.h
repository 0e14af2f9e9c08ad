#pragma once
// The sync envelope: the body of every sync request and answer.
//
//   +-----------------+----------------+----------------------+---------------------+
//   | "KELMOV2" 0x00  | L: u32 big-end | version vector JSON  | update stream       |
//   | 8 bytes         | 4 bytes        | L bytes, compact     | the rest, may be    |
//   |                 | L <= 1 MiB     | {"<peer>":<end>,...} | empty               |
//   +-----------------+----------------+----------------------+---------------------+
//
// The version vector names, per peer id (a decimal string), the end of the counters held. It is
// read with a JSON parser, so whitespace and any key order are accepted; it is written compact.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/core/error.h"
#include "zuvo/common/version_vector.h"

namespace kelmo {

inline constexpr std::string_view kSyncEnvelopeMagic{"KELMOV2\0", 8};
inline constexpr std::size_t kSyncEnvelopeHeaderBytes = 12;
inline constexpr std::size_t kMaxSyncVersionVectorBytes = 1024 * 1024;

struct SyncEnvelope {
  std::vector<std::uint8_t> payload;
  zuvo::VersionVector version_vector;
};

// InvalidSyncEnvelope "version vector is too large" when the text exceeds 1 MiB.
KelmoResult<std::vector<std::uint8_t>> encode_sync_envelope(const SyncEnvelope& envelope);
// InvalidSyncEnvelope for a missing magic or a bad length (checked before anything is copied),
// Json for a version vector that does not parse or is not a map of peer ids to counters.
KelmoResult<SyncEnvelope> decode_sync_envelope(std::span<const std::uint8_t> bytes);

// The version vector's JSON form, shared with the checkpoint file: an object of decimal peer
// ids to counter ends. `what` names the text in error messages ("version vector").
std::string version_vector_json_text(const zuvo::VersionVector& vv);
KelmoResult<zuvo::VersionVector> version_vector_from_json_text(std::string_view text,
                                                               std::string_view what);

}  // namespace kelmo
