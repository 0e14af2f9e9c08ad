#pragma once
// The revision of a page: "sha256:" and the lowercase hex SHA-256 of the compact JSON of its
// block views (keys in field order, absent values as null, non-ASCII written as UTF-8). Clients
// send it back to prove they edited the page as it currently is.

#include <span>
#include <string>

#include "kelmo/model/model_error.h"
#include "kelmo/model/views.h"

namespace kelmo {

// Fails with a Json error when a text is not valid UTF-8 and so cannot be serialised.
ModelResult<std::string> revision_for_blocks(std::span<const BlockView> blocks);

}  // namespace kelmo
