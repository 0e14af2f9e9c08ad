#pragma once
// Byte strings as the key-value table sees them (zuvo/common/bytes.h), compared bytewise with the
// shorter string first when one is a prefix of the other.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "zuvo/common/bytes.h"

namespace zuvo::kv {

using zuvo::Bytes;
using zuvo::ByteView;

inline int compare_bytes(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Transparent, so ordered containers keyed by Bytes can be searched with a ByteView.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const { return compare_bytes(a, b) < 0; }
};

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }
inline Bytes to_bytes(std::string_view s) { return to_bytes(as_bytes(s)); }

// One end of a key range.
struct Bound {
  enum class Kind : std::uint8_t { kUnbounded, kIncluded, kExcluded };

  Kind kind = Kind::kUnbounded;
  Bytes key;

  static Bound unbounded() { return {}; }
  static Bound included(ByteView k) { return {Kind::kIncluded, to_bytes(k)}; }
  static Bound excluded(ByteView k) { return {Kind::kExcluded, to_bytes(k)}; }
};

struct KvEntry {
  Bytes key;
  Bytes value;

  bool operator==(const KvEntry&) const = default;
};

}  // namespace zuvo::kv
