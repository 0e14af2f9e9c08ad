/*
 * Renders a column error as text and as the engine's error, with message() the single source of
 * wording: both the conversion and the stream operator go through it, so a phrase changed there
 * changes in all three.
 */
#include "zuvo/columnar/error.h"

namespace zuvo {

std::string ColumnarError::message() const {
  switch (kind_) {
    case Kind::Record:
      return std::string(kRecordPrefix) + description_;
    case Kind::ColumnarEncode:
      return "`" + description_ + "` during columnar encoding";
    case Kind::ColumnarDecode:
      return "`" + description_ + "` during columnar decoding";
    case Kind::RleEncode:
      return "`" + description_ + "` during rle encoding";
    case Kind::RleDecode:
      return "`" + description_ + "` during rle decoding";
    case Kind::InvalidStrategy:
      return "invalid strategy code `" + description_ + "`";
    case Kind::Io:
      return "io error: " + description_;
    case Kind::Overflow:
      return "overflow error";
    case Kind::Unknown:
      return "unknown data store error";
  }
  // Reached only if kind_ holds a value outside the enum. The switch has no default, which lets
  // compilers warn when a new kind lacks a text.
  return "unknown data store error";
}

ZuvoError ColumnarError::to_zuvo_error() const {
  switch (kind_) {
    case Kind::ColumnarDecode:
    case Kind::RleEncode:
    case Kind::RleDecode:
    case Kind::Overflow:
      return ZuvoError::DecodeError("Failed to decode Columnar: " + message());
    default:
      return ZuvoError::Unknown(message());
  }
}

std::ostream& operator<<(std::ostream& os, const ColumnarError& e) { return os << e.message(); }

}  // namespace zuvo
