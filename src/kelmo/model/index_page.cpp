/*
 * Tells whether a block holds content and finds a free title starting from "Index (old)".
 */
#include "kelmo/model/index_page.h"

#include "kelmo/model/block_kind.h"
#include "kelmo/model/unicode.h"

namespace kelmo {

bool block_has_content(const BlockContentProbe& block) {
  // A block without a type skips both kind tests and is judged by its fields alone.
  const auto kind = block.type ? block_kind_from_storage(*block.type) : std::nullopt;
  if (kind == BlockKind::Title) return false;
  if (kind == BlockKind::Divider) return true;
  return block.checked == true || block.has_target_page_id || block.has_target_title ||
         !is_blank(block.text);
}

std::string old_index_title(const std::function<bool(std::string_view)>& taken) {
  const std::string base = "Index (old)";
  if (!taken(base)) return base;
  // If the plain title is taken, the first candidate is "Index (old) 2".
  for (unsigned long long n = 2;; ++n) {
    std::string candidate = base + " " + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace kelmo
