// Joining update streams. An update stream is an envelope around a body that is nothing but a
// run of length-prefixed change blocks, so the bodies of several streams, one after the other,
// are the body of a stream holding all their changes:
//
//   +--------+------------------+-------------------+----------+-----------------------------+
//   | "zuvo" | 12 zero bytes    | xxh32 (LE) of the | mode     | body: blocks of stream 1,   |
//   |        |                  | mode and body     | 00 04    | then of stream 2, ...       |
//   +--------+------------------+-------------------+----------+-----------------------------+
//
// The checksum's seed is the bytes "ZUVO" read as a little-endian u32.

#include "recent_updates.h"

#include <xxhash.h>

#include <cstring>

namespace kelmo::sync_server {

namespace {

constexpr std::size_t kHeaderBytes = 22;
constexpr std::uint32_t kEnvelopeSeed = 0x4f56555a;

}  // namespace

std::vector<std::uint8_t> join_update_streams(
    std::span<const std::vector<std::uint8_t>* const> streams) {
  std::size_t total = kHeaderBytes;
  for (const auto* s : streams) total += s->size() - kHeaderBytes;
  std::vector<std::uint8_t> out(total);
  std::memcpy(out.data(), "zuvo", 4);
  out[20] = 0;
  out[21] = 4;
  std::size_t at = kHeaderBytes;
  for (const auto* s : streams) {
    std::memcpy(out.data() + at, s->data() + kHeaderBytes, s->size() - kHeaderBytes);
    at += s->size() - kHeaderBytes;
  }
  const std::uint32_t sum = XXH32(out.data() + 20, out.size() - 20, kEnvelopeSeed);
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return out;
}

void RecentUpdates::add(const zuvo::VersionVector& before, const zuvo::VersionVector& after,
                        std::vector<std::uint8_t> stream) {
  if (stream.size() < kHeaderBytes || stream.size() > max_bytes_) {
    clear();  // a gap: later answers must not be put together across it
    return;
  }
  Record r;
  r.spans = after.sub_iter(before);
  for (const auto& span : r.spans) r.atoms += span.len();
  r.stream = std::move(stream);
  bytes_ += r.stream.size();
  records_.push_back(std::move(r));
  while (records_.size() > max_records_ || bytes_ > max_bytes_) {
    bytes_ -= records_.front().stream.size();
    records_.pop_front();
  }
}

void RecentUpdates::clear() {
  records_.clear();
  bytes_ = 0;
}

std::optional<std::vector<std::uint8_t>> RecentUpdates::answer(
    const zuvo::VersionVector& server, const zuvo::VersionVector& client) const {
  std::int64_t lacking = 0;
  for (const auto& span : server.sub_iter(client)) lacking += span.len();
  if (lacking == 0) return std::vector<std::uint8_t>();
  // Newest first: take every record the client lacks entirely, skip those it has entirely,
  // until they add up to all it lacks. The records hold disjoint changes of the server's
  // history, so reaching the count means they are exactly the changes it lacks.
  std::vector<const std::vector<std::uint8_t>*> taken;
  std::int64_t found = 0;
  for (auto it = records_.rbegin(); it != records_.rend() && found < lacking; ++it) {
    bool has_all = true, lacks_all = true;
    for (const auto& span : it->spans) {
      const zuvo::Counter has = client.get(span.peer);
      if (has < span.counter.end) has_all = false;
      if (has > span.counter.start) lacks_all = false;
    }
    if (has_all) continue;
    if (!lacks_all) return std::nullopt;
    taken.push_back(&it->stream);
    found += it->atoms;
  }
  if (found != lacking) return std::nullopt;
  if (taken.size() == 1) return *taken.front();
  std::vector<const std::vector<std::uint8_t>*> oldest_first(taken.rbegin(), taken.rend());
  return join_update_streams(oldest_first);
}

}  // namespace kelmo::sync_server
