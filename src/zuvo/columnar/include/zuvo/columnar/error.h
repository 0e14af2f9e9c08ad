#pragma once
// ColumnarError: what the column encoders and decoders report. Each kind renders one fixed text;
// to_zuvo_error() turns it into the engine's error (decoding, run-length and overflow failures
// become DecodeError "Failed to decode Columnar: " + text, the rest Unknown carrying the text).

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "zuvo/common/error.h"
#include "zuvo/common/result.h"

namespace zuvo {

class ColumnarError {
 public:
  enum class Kind : std::uint8_t {
    Record,           // a malformed primitive or record: "record reader error: " + description
    ColumnarEncode,   // "`description` during columnar encoding"
    ColumnarDecode,   // "`description` during columnar decoding"
    RleEncode,        // "`description` during rle encoding"
    RleDecode,        // "`description` during rle decoding"
    InvalidStrategy,  // "invalid strategy code `code`"
    Io,               // "io error: " + description
    Overflow,         // "overflow error"
    Unknown,          // "unknown data store error"
  };

  static constexpr std::string_view kRecordPrefix = "record reader error: ";

  ColumnarError() = default;
  static ColumnarError Record(std::string d) { return {Kind::Record, std::move(d)}; }
  static ColumnarError ColumnarEncode(std::string d) {
    return {Kind::ColumnarEncode, std::move(d)};
  }
  static ColumnarError ColumnarDecode(std::string d) {
    return {Kind::ColumnarDecode, std::move(d)};
  }
  static ColumnarError RleEncode(std::string d) { return {Kind::RleEncode, std::move(d)}; }
  static ColumnarError RleDecode(std::string d) { return {Kind::RleDecode, std::move(d)}; }
  static ColumnarError InvalidStrategy(std::uint8_t code) {
    return {Kind::InvalidStrategy, std::to_string(code)};
  }
  static ColumnarError Io(std::string d) { return {Kind::Io, std::move(d)}; }
  static ColumnarError Overflow() { return {Kind::Overflow, {}}; }
  static ColumnarError Unknown() { return {Kind::Unknown, {}}; }

  Kind kind() const { return kind_; }
  // The bare description, without the kind's decoration.
  const std::string& description() const { return description_; }
  std::string message() const;
  std::string to_string() const { return message(); }
  ZuvoError to_zuvo_error() const;

  friend bool operator==(const ColumnarError&, const ColumnarError&) = default;

 private:
  ColumnarError(Kind kind, std::string d) : kind_(kind), description_(std::move(d)) {}

  Kind kind_ = Kind::Unknown;
  std::string description_;
};

std::ostream& operator<<(std::ostream& os, const ColumnarError& e);

template <typename T>
using ColumnarResult = Result<T, ColumnarError>;

}  // namespace zuvo
