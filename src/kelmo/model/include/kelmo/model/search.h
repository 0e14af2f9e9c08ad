#pragma once
// Page search over plain page data: the query is matched, ignoring case, against each page's title
// and the first non-blank line of its body; results are ranked, ordered and cut to a limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/model/views.h"

namespace kelmo {

inline constexpr std::size_t kDefaultSearchLimit = 32;
inline constexpr std::size_t kMaxSearchLimit = 100;

// A page as search sees it.
struct SearchPage {
  PageSummary summary;
  std::string body_first_line;
};

// Blocks of these stored types never supply the body line: titles and dividers. A block without
// a type does.
bool block_feeds_body_line(const std::optional<std::string>& type);
// The first line (split at "\n") that is non-blank, trimmed.
std::optional<std::string> first_nonblank_line(std::string_view text);

// Where the trimmed query first occurs in the text after both are lower-cased, as character
// offsets into the lower-cased text (where one character may have become several), both capped
// at the number of characters of `text`.
std::optional<SearchMatchRange> search_match_range(std::string_view text, std::string_view query);

struct PageSearchCandidate {
  PageSearchResult result;
  std::uint32_t rank = 4;  // 0 title at start, 1 title elsewhere, 2/3 body likewise, 4 none
};

// 32 when absent, 0 counts as 1, at most 100.
std::size_t effective_search_limit(std::optional<std::size_t> limit);

// `pages` in ascending key order. An empty query keeps every page, most recently updated first.
std::vector<PageSearchResult> search_pages(std::span<const SearchPage> pages,
                                           std::string_view query,
                                           std::optional<std::size_t> limit = std::nullopt);

}  // namespace kelmo
