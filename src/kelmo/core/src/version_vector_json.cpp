/*
 * Builds a version vector from a JSON object, checking each entry before storing it; the first bad
 * one fails the whole read.
 */
#include "version_vector_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

namespace kelmo::detail {

KelmoResult<zuvo::VersionVector> version_vector_from_json(const nlohmann::json& j,
                                                          std::string_view what) {
  const std::string name(what);
  if (!j.is_object()) return KelmoError::json(name + " must be an object");
  zuvo::VersionVector vv;
  for (const auto& [key, value] : j.items()) {
    zuvo::PeerID peer = 0;
    const char* first = key.data();
    const char* last = key.data() + key.size();
    auto [ptr, ec] = std::from_chars(first, last, peer);
    // from_chars stops at the first character it cannot use, so "12x" leaves ptr short of last,
    // and a number too large for a peer id sets ec.
    if (key.empty() || ec != std::errc() || ptr != last) {
      return KelmoError::json(name + ": key is not a peer id");
    }
    if (!value.is_number_integer()) return KelmoError::json(name + ": value is not a counter");
    // Large unsigned values are capped before the cast. Otherwise 18446744073709551615 would turn
    // into -1 and pass the range check below.
    const std::int64_t end = value.is_number_unsigned()
                                 ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                       value.get<std::uint64_t>(), INT64_MAX))
                                 : value.get<std::int64_t>();
    if (end < INT32_MIN || end > INT32_MAX) {
      return KelmoError::json(name + ": counter out of range");
    }
    vv.set_end(peer, static_cast<zuvo::Counter>(end));
  }
  return vv;
}

}  // namespace kelmo::detail
