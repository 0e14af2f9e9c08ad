/*
 * Ranks pages against a query using just the title and one prepared body line per page. The query
 * is trimmed and lower-cased once, each page becomes a candidate with its match ranges and a rank,
 * and the kept candidates are sorted before the limit cuts them. The public range function goes
 * through the same matcher, so other callers get ranges computed the same way. No state survives a
 * call.
 */
#include "kelmo/model/search.h"

#include <algorithm>

#include "kelmo/model/block_kind.h"
#include "kelmo/model/unicode.h"

namespace kelmo {

bool block_feeds_body_line(const std::optional<std::string>& type) {
  if (!type) return true;
  const auto kind = block_kind_from_storage(*type);
  return kind != BlockKind::Title && kind != BlockKind::Divider;
}

std::optional<std::string> first_nonblank_line(std::string_view text) {
  for (;;) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trim_whitespace(text.substr(0, nl));
    if (!line.empty()) return std::string(line);
    // This test must come before the removal: npos + 1 wraps to 0, which would remove nothing and
    // loop for ever. For "\n  \n hi " the third pass returns "hi".
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

namespace {

// search_match_range with the query trimmed and lower-cased already (empty: no match). Offsets
// count characters of the lower-cased text, which may hold more characters than the original
// ("İ" lowers to "i" and a combining dot), so the end is capped at the original's length.
std::optional<SearchMatchRange> match_lowered(std::string_view text,
                                              std::string_view lowered_query) {
  // Searching for an empty string would succeed at offset 0, so a blank query has to be turned
  // away here.
  if (lowered_query.empty()) return std::nullopt;
  const std::string lowered_text = to_lower(text);
  const std::size_t at = lowered_text.find(lowered_query);
  if (at == std::string::npos) return std::nullopt;
  // `at` counts bytes, while the range counts characters.
  const std::size_t start = char_count(std::string_view(lowered_text).substr(0, at));
  // With text "İa" and query "a", the lowered text has three characters: start is 2, end is min(3,
  // 2) = 2, and the result is the empty range [2, 2).
  const std::size_t end = std::min(start + char_count(lowered_query), char_count(text));
  // A match in the lengthened tail of a text may start past the original's end: the range is
  // kept inside the text, empty at its end, never reversed.
  return SearchMatchRange{std::min(start, end), end};
}

PageSearchCandidate lowered_query_candidate(const SearchPage& page,
                                            std::string_view lowered_query) {
  PageSearchCandidate c;
  const PageSummary& s = page.summary;
  c.result = PageSearchResult{s.id,         s.title,     s.slug, s.updated_at, page.body_first_line,
                              std::nullopt, std::nullopt};
  c.result.title_match = match_lowered(s.title, lowered_query);
  c.result.body_match = match_lowered(page.body_first_line, lowered_query);
  // A title match outranks a body match wherever it sits: for "note", the title "My Note" gives
  // rank 1 even if the body line begins with "Note".
  if (c.result.title_match) {
    c.rank = c.result.title_match->start == 0 ? 0 : 1;
  } else if (c.result.body_match) {
    c.rank = c.result.body_match->start == 0 ? 2 : 3;
  } else {
    c.rank = 4;
  }
  return c;
}

}  // namespace

std::optional<SearchMatchRange> search_match_range(std::string_view text, std::string_view query) {
  return match_lowered(text, to_lower(trim_whitespace(query)));
}

std::size_t effective_search_limit(std::optional<std::size_t> limit) {
  if (!limit) return kDefaultSearchLimit;
  return std::clamp<std::size_t>(*limit, 1, kMaxSearchLimit);
}

std::vector<PageSearchResult> search_pages(std::span<const SearchPage> pages,
                                           std::string_view query,
                                           std::optional<std::size_t> limit) {
  const std::string_view q = trim_whitespace(query);
  const std::string lowered_query = to_lower(q);
  struct Kept {
    PageSearchCandidate candidate;
    std::string lowered_title;
  };
  std::vector<Kept> kept;
  for (const SearchPage& page : pages) {
    PageSearchCandidate c = lowered_query_candidate(page, lowered_query);
    // With an empty query no candidate has a match, so all share rank 4 and the date decides their
    // order.
    if (q.empty() || c.result.title_match || c.result.body_match) {
      // Lowered once here so that the sort need not do it per comparison, and before `c` is moved
      // from.
      std::string lowered = to_lower(c.result.title);
      kept.push_back({std::move(c), std::move(lowered)});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.candidate.rank != b.candidate.rank) return a.candidate.rank < b.candidate.rank;
    const std::string& ua = a.candidate.result.updated_at;
    const std::string& ub = b.candidate.result.updated_at;
    // Timestamps are compared as strings, larger first, so an empty one comes last within its
    // rank. Full ties keep the order of `pages`.
    if (ua != ub) return ua > ub;
    return a.lowered_title < b.lowered_title;
  });
  const std::size_t n = std::min(kept.size(), effective_search_limit(limit));
  std::vector<PageSearchResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(kept[i].candidate.result));
  return out;
}

}  // namespace kelmo
