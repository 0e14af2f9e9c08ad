/*
 * Turns a block's stored fields into the view to show: kind, link target, list level, marked spans
 * and plain text. render_block_view passes each non-null run attribute to inline_mark_view and
 * sorts the marks that result. Block links and link marks take their titles from the same lookup,
 * and a stored title is used only when the lookup yields none.
 */
#include "kelmo/model/block_render.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "kelmo/model/block_kind.h"

namespace kelmo {
namespace {

std::optional<std::string> title_for(const TitleLookup& title_of, std::string_view id) {
  // Calling an empty std::function throws, so a missing lookup counts as no title found.
  return title_of ? title_of(id) : std::nullopt;
}

}  // namespace

std::optional<InlineMarkView> inline_mark_view(std::string_view key, const nlohmann::json& value,
                                               const TitleLookup& title_of) {
  InlineMarkView m;
  m.kind = std::string(key);
  if (key == "href") {
    // An href value that is not a string still gives a mark, only without its href.
    if (value.is_string()) m.href = value.get<std::string>();
    return m;
  }
  if (key == "inline_code") return m;
  if (key != "page_link") return std::nullopt;
  if (value.is_object()) {
    auto it = value.find("target_page_id");
    if (it != value.end() && it->is_string()) m.target_page_id = it->get<std::string>();
  } else if (value.is_string()) {
    m.target_page_id = value.get<std::string>();
  }
  if (m.target_page_id) m.target_title = title_for(title_of, *m.target_page_id);
  if (!m.target_title && value.is_object()) {
    auto it = value.find("target_title");
    if (it != value.end() && it->is_string()) m.target_title = it->get<std::string>();
  }
  return m;
}

void sort_mark_views(std::vector<InlineMarkView>& marks) {
  std::stable_sort(marks.begin(), marks.end(),
                   [](const InlineMarkView& a, const InlineMarkView& b) {
                     return std::tie(a.kind, a.target_page_id, a.target_title, a.href) <
                            std::tie(b.kind, b.target_page_id, b.target_title, b.href);
                   });
}

ModelResult<BlockView> render_block_view(const BlockData& block, const TitleLookup& title_of) {
  BlockView v;
  v.kind = block.type ? canonical_kind_name(*block.type) : "unknown";
  const auto kind = block_kind_from_storage(v.kind);

  v.target_page_id = block.target_page_id;
  if (v.target_page_id) v.target_title = title_for(title_of, *v.target_page_id);
  if (!v.target_title) v.target_title = block.target_title;

  if (has_list_level(kind)) {
    const auto& level = block.list_level;
    // A missing, negative or too large level becomes 0: -1 and 4294967296 both give 0, while
    // 4294967295 still fits.
    v.list_level = level && *level >= 0 && *level <= std::numeric_limits<std::uint32_t>::max()
                       ? static_cast<std::uint32_t>(*level)
                       : 0u;
  }

  std::string plain;
  for (const AttributedRun& run : block.runs) {
    RichTextSpanView span;
    span.text = run.text;
    if (run.attributes.is_object()) {
      for (const auto& [key, value] : run.attributes.items()) {
        // inline_mark_view accepts any value for "inline_code", so without this test a null
        // attribute would show as a mark.
        if (value.is_null()) continue;
        if (auto mark = inline_mark_view(key, value, title_of)) span.marks.push_back(*mark);
      }
    }
    sort_mark_views(span.marks);
    plain += run.text;
    v.rich_text.push_back(std::move(span));
  }
  // A page link shows its target's title here while rich_text keeps the text of the runs, so the
  // two can differ. Without a title it falls back to the joined runs.
  v.text = (v.kind == "page_link" && v.target_title) ? *v.target_title : std::move(plain);

  if (!block.id) return ModelError::invalid_shape("block missing id");
  v.id = *block.id;
  v.checked = block.checked;
  return v;
}

}  // namespace kelmo
