#pragma once
// The update streams a workspace stored last, kept in memory so that most answers are put
// together from them instead of encoding the changes again: after a client's previous exchange,
// what it lacks is usually exactly the pushes of others since then.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zuvo/common/version_vector.h"

namespace kelmo::sync_server {

class RecentUpdates {
 public:
  explicit RecentUpdates(std::size_t max_records = 256, std::size_t max_bytes = 4u << 20)
      : max_records_(max_records), max_bytes_(max_bytes) {}

  // `stream` holds exactly the changes of `after` that `before` lacks.
  void add(const zuvo::VersionVector& before, const zuvo::VersionVector& after,
           std::vector<std::uint8_t> stream);
  void clear();

  // An update stream of exactly the changes `server` has and `client` lacks, when the recent
  // streams hold them all and none of them holds changes the client has; otherwise nothing (the
  // caller encodes the answer itself).
  std::optional<std::vector<std::uint8_t>> answer(const zuvo::VersionVector& server,
                                                  const zuvo::VersionVector& client) const;

 private:
  struct Record {
    std::vector<zuvo::IdSpan> spans;
    std::int64_t atoms = 0;
    std::vector<std::uint8_t> stream;
  };
  std::deque<Record> records_;  // oldest first
  std::size_t bytes_ = 0;
  const std::size_t max_records_;
  const std::size_t max_bytes_;
};

// One update stream holding the changes of all of `streams` (each a whole update stream).
std::vector<std::uint8_t> join_update_streams(
    std::span<const std::vector<std::uint8_t>* const> streams);

}  // namespace kelmo::sync_server
