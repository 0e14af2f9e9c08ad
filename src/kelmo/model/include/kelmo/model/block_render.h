#pragma once
// Rendering a stored block as the view the host receives, from the block's fields as read from
// the document. Only "inline_code", "page_link" and "href" become visible marks; page links show
// the live title of their target when the page exists.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/model/mark_reconcile.h"
#include "kelmo/model/model_error.h"
#include "kelmo/model/views.h"

namespace kelmo {

// The title of the page with this id, or nothing when there is no such page (or no title).
using TitleLookup = std::function<std::optional<std::string>(std::string_view page_id)>;

// A block map as read leniently: fields of the wrong type are absent.
struct BlockData {
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::int64_t> list_level;
  std::optional<bool> checked;
  std::optional<std::string> target_page_id;
  std::optional<std::string> target_title;
  std::vector<AttributedRun> runs;  // the text's delta; empty for an empty or missing text
};

// The mark one attribute of a run shows, if any.
std::optional<InlineMarkView> inline_mark_view(std::string_view key, const nlohmann::json& value,
                                               const TitleLookup& title_of);
// Ascending by (kind, target_page_id, target_title, href), absent before any string.
void sort_mark_views(std::vector<InlineMarkView>& marks);

// Fails with InvalidShape "block missing id".
ModelResult<BlockView> render_block_view(const BlockData& block, const TitleLookup& title_of);

}  // namespace kelmo
