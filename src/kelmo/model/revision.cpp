/*
 * Derives a page revision by hashing the compact JSON of its blocks in order; ordered_json keeps
 * fields in insertion order, since another key order would change the hash.
 */
#include "kelmo/model/revision.h"

#include "kelmo/model/content_hash.h"

namespace kelmo {

ModelResult<std::string> revision_for_blocks(std::span<const BlockView> blocks) {
  std::string compact;
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const BlockView& b : blocks) list.push_back(b);
    compact = list.dump();
  } catch (const nlohmann::json::exception& e) {
    return ModelError::json(e.what());
  }
  return "sha256:" + to_lower_hex(content_hash(compact));
}

}  // namespace kelmo
