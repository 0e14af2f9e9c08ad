/*
 * Formats UTC times as RFC 3339 text with up to nine fraction digits. The other functions end in
 * the overload taking seconds and nanoseconds, which returns the epoch for values out of range
 * instead of failing.
 */
#include "kelmo/model/rfc3339.h"

#include <cstdio>

namespace kelmo {

std::string format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos) {
  using namespace std::chrono;
  constexpr std::string_view kFallback = "1970-01-01T00:00:00Z";
  if (nanos >= 1'000'000'000u) return std::string(kFallback);
  // Far outside the years 0..9999; also keeps the day arithmetic below from overflowing.
  constexpr std::int64_t kLimit = std::int64_t{4'000'000} * 86'400;
  if (unix_seconds < -kLimit || unix_seconds > kLimit) return std::string(kFallback);

  const sys_seconds t{seconds(unix_seconds)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::string(kFallback);
  // day is rounded down, so secs is 0 to 86399 before 1970 too.
  const std::int64_t secs = (t - day).count();

  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", y,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[16];
    // Padding to nine digits keeps the leading zeros: 1500 gives 000001500 and then .0000015.
    // nanos is not 0 here, so the trimming stops at a digit.
    std::snprintf(frac, sizeof frac, "%09u", static_cast<unsigned>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

std::string format_rfc3339(NanoTime t) {
  using namespace std::chrono;
  // Rounding down keeps the nanoseconds from being negative: 1.5 seconds before the epoch becomes
  // -2 seconds and 500000000 nanos, 1969-12-31T23:59:58.5Z.
  const auto secs = floor<seconds>(t);
  return format_rfc3339(secs.time_since_epoch().count(),
                        static_cast<std::uint32_t>((t - secs).count()));
}

std::string now_rfc3339() {
  return format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace kelmo
