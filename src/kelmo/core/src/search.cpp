#include "kelmo/model/search.h"

#include "kelmo/core/workspace.h"
#include "kelmo/model/block_kind.h"
#include "kelmo/model/page_links.h"

namespace kelmo {
namespace {

std::vector<zuvo::ZuvoMap> page_maps_in_key_order(const zuvo::ZuvoMap& pages) {
  std::vector<zuvo::ZuvoMap> out;
  pages.for_each([&](std::string_view, const zuvo::ValueOrContainer& v) {
    if (auto map = v.as_map()) out.push_back(*map);
  });
  return out;
}

// The first non-blank line of the page body, in stored list order; rendering stops there.
KelmoResult<std::string> body_first_line(const zuvo::ZuvoMap& pages, const zuvo::ZuvoMap& page) {
  auto v = page.get("blocks");
  auto list = v ? v->as_list() : std::nullopt;
  if (!list) return std::string();
  const std::uint32_t n = list->len();
  for (std::uint32_t i = 0; i < n; ++i) {
    auto element = list->get(i);
    auto block = element ? element->as_map() : std::nullopt;
    if (!block) continue;
    const auto [type, id] = string_fields<2>(*block, {"type", "id"});
    if (!block_feeds_body_line(type)) continue;
    std::string text;
    if (type && block_kind_from_storage(*type) == BlockKind::PageLink) {
      ZUVO_ASSIGN_OR_RETURN(BlockView view, block_view(pages, *block));
      text = std::move(view.text);
    } else {
      // Outside page links a view's text is the plain content; reading it directly spares
      // rendering the spans of every visited block.
      if (!id) {
        return KelmoError::invalid_shape(shape_detail::kBlockMissingId);
      }
      if (auto t = existing_block_text(*block)) text = t->to_string();
    }
    if (auto line = first_nonblank_line(text)) return *line;
  }
  return std::string();
}

}  // namespace

std::vector<PageSearchResult> KelmoWorkspace::search_pages(std::string_view query,
                                                           std::optional<std::size_t> limit) {
  // Typing a query searches again and again while the pages stand still: what each page offers
  // to search is read once per content version.
  const std::uint64_t version = doc_.content_version();
  if (const auto& cached = page_cache_at(version).searched)
    return kelmo::search_pages(*cached, query, limit);
  const zuvo::ZuvoMap all = pages();
  std::vector<SearchPage> candidates;
  for (const auto& page : page_maps_in_key_order(all)) {
    auto summary = page_summary(page);
    if (!summary) continue;
    auto line = body_first_line(all, page);
    if (!line) continue;
    candidates.push_back(SearchPage{std::move(summary).value(), std::move(line).value()});
  }
  std::vector<PageSearchResult> results = kelmo::search_pages(candidates, query, limit);
  if (doc_.content_version() == version) page_cache_at(version).searched = std::move(candidates);
  return results;
}

KelmoResult<PageSummary> KelmoWorkspace::resolve_page_link(std::string_view title) {
  const std::string name = page_link_name(title);
  const std::vector<zuvo::ZuvoMap> maps = page_maps_in_key_order(pages());
  std::vector<std::optional<std::string>> titles;
  titles.reserve(maps.size());
  for (const auto& page : maps) titles.push_back(string_field(page, "title"));
  if (auto found = find_page_by_title(titles, name)) return page_summary(maps[*found]);
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoMap page, create_page_inner_with_title_block(name));
  return page_summary(page);
}

}  // namespace kelmo
