#pragma once
// The errors of the model layer. The core maps each kind onto its own error variant of the same
// name (Random onto its I/O variant), so the texts here match what the host finally sees.

#include <string>
#include <string_view>

#include "zuvo/common/result.h"

namespace kelmo {

enum class ModelErrorKind {
  Json,            // malformed input or unserialisable output; detail is the reader's message
  InvalidShape,    // detail is one of the fixed shape texts
  MissingBlockId,  // no detail
  BlockNotFound,   // detail is the block id
  Random,          // the system random source failed
};

struct ModelError {
  ModelErrorKind kind = ModelErrorKind::Json;
  std::string detail;
  // Where in the decoded input a Json error happened ("blocks[2].kind"); empty at the top level.
  std::string path;

  static ModelError json(std::string message) {
    return {ModelErrorKind::Json, std::move(message), {}};
  }
  static ModelError invalid_shape(std::string_view detail) {
    return {ModelErrorKind::InvalidShape, std::string(detail), {}};
  }
  static ModelError missing_block_id() { return {ModelErrorKind::MissingBlockId, {}, {}}; }
  static ModelError block_not_found(std::string_view id) {
    return {ModelErrorKind::BlockNotFound, std::string(id), {}};
  }
  static ModelError random() { return {ModelErrorKind::Random, "system random source failed", {}}; }

  // Adds one outer path segment: a field name ("blocks") or an index ("[2]").
  ModelError& within(std::string_view segment);

  // The displayed text, identical to the core error it maps to.
  std::string message() const;

  bool operator==(const ModelError&) const = default;
};

template <typename T>
using ModelResult = zuvo::Result<T, ModelError>;

}  // namespace kelmo
