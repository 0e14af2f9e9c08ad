/*
 * Builds the path to a failing JSON value and the text of each kind of error.
 */
#include "kelmo/model/model_error.h"

namespace kelmo {

ModelError& ModelError::within(std::string_view segment) {
  // Paths grow from the inside out. "marks" before "[2].kind" gives "marks[2].kind" without a dot,
  // while "block" before "kind" gives "block.kind".
  if (path.empty() || path.front() == '[') {
    path.insert(0, segment);
  } else {
    path.insert(0, std::string(segment) + ".");
  }
  return *this;
}

std::string ModelError::message() const {
  switch (kind) {
    case ModelErrorKind::Json:
      return path.empty() ? detail : detail + " at " + path;
    case ModelErrorKind::InvalidShape:
      return "invalid Kelmo CRDT shape: " + detail;
    case ModelErrorKind::MissingBlockId:
      return "block id is required for granular page updates";
    case ModelErrorKind::BlockNotFound:
      return "block not found: " + detail;
    case ModelErrorKind::Random:
      return detail;
  }
  return detail;
}

}  // namespace kelmo
