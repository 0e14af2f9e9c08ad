#pragma once
// Reading a version vector from parsed JSON: an object whose keys are peer ids in decimal and
// whose values are signed 32-bit counter ends. Shared by the checkpoint file and the envelope.

#include <nlohmann/json.hpp>

#include <string_view>

#include "kelmo/core/error.h"
#include "zuvo/common/version_vector.h"

namespace kelmo::detail {

// Json errors name `what` and never quote the input.
KelmoResult<zuvo::VersionVector> version_vector_from_json(const nlohmann::json& j,
                                                          std::string_view what);

}  // namespace kelmo::detail
