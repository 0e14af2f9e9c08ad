/*
 * Converts between byte buffers and spaced hex text, so tests can write expected encodings
 * readably and print mismatches in the same form.
 */
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "zuvo/columnar/byte_io.h"

namespace zuvo::testing {

// Parses "06 05" into bytes.
inline Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// Bytes as "06 05", for failure messages.
inline std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    // High nibble first, so 0x06 becomes "06" with its leading zero kept.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace zuvo::testing
