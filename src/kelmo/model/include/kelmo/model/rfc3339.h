#pragma once
// RFC 3339 UTC timestamps as pages store them: "2024-03-05T07:08:09Z", with ".", and the
// nanoseconds without trailing zeros, only when the sub-second part is non-zero.

#include <chrono>
#include <cstdint>
#include <string>

namespace kelmo {

using NanoTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Years outside 0000..9999 cannot be written and give "1970-01-01T00:00:00Z".
std::string format_rfc3339(NanoTime t);
// The same from seconds since the Unix epoch and a sub-second part (below 1e9), which reaches
// years that a nanosecond time point cannot.
std::string format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos);
std::string now_rfc3339();

}  // namespace kelmo
