/*
 * Builds the ZuvoError values for unreadable table bytes: a general decode error carrying text, a
 * checksum mismatch, or data corruption.
 */
#pragma once
// Every error of the table format is built here.

#include <cstdint>
#include <string>

#include "zuvo/common/error.h"

namespace zuvo::kv {

inline ZuvoError kv_decode_error(std::string text) {
  return ZuvoError::DecodeError(std::move(text));
}
inline ZuvoError kv_invalid_bytes() { return kv_decode_error("Invalid bytes"); }
inline ZuvoError kv_checksum_mismatch() { return ZuvoError::DecodeChecksumMismatchError(); }
inline ZuvoError kv_data_corruption() { return ZuvoError::DecodeDataCorruptionError(); }
inline ZuvoError kv_invalid_schema_version(std::uint8_t found, std::uint8_t supported) {
  // std::to_string promotes the byte to int, so a version byte of 2 prints as the digit 2 and not
  // as a control character.
  return kv_decode_error("Invalid schema version " + std::to_string(found) +
                         ", current support max version is " + std::to_string(supported));
}
inline ZuvoError kv_invalid_compression(unsigned type) {
  return kv_decode_error("Invalid compression type: " + std::to_string(type));
}

}  // namespace zuvo::kv
