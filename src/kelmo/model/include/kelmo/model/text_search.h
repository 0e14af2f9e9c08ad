#pragma once
// Full-text search and backlinks over what a workspace shows of its pages: every block's text,
// every title, every link to another page. Pure functions over an index of pages that the
// workspace keeps up to date as the document changes.
//
// Matching follows the page search box: the query is trimmed, split at white space into words,
// and each word is looked for, after full Unicode lower-casing, as a substring. A page is found
// when every word occurs in its title or in some block (not necessarily one block). Character
// ranges count the lower-cased text, capped at the text's own length, as search_match_range does.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/model/views.h"

namespace kelmo {

// ---- The index ----

struct IndexedBlock {
  std::string id;
  std::string kind;
  // What the block shows (for a page-link block, its target's title when it was indexed: the
  // current title is looked up when searching, so that a rename of the target is found at once).
  std::string text;
  std::string lowered;
  // The page a page-link block points at.
  std::optional<std::string> link_target;
  // The pages its page-link marks point at.
  std::vector<std::string> mark_targets;
};

struct IndexedPage {
  PageSummary summary;
  std::string lowered_title;
  std::vector<IndexedBlock> blocks;
};

// Lower-cases and fills `lowered` and `lowered_title`.
void prepare_indexed_page(IndexedPage& page);

// ---- Answers ----

struct TextSearchBlock {
  std::string block_id;
  std::string kind;
  // Up to about 120 characters of the block's text around the match, with "…" where it was cut.
  std::string snippet;
  SearchMatchRange match;  // inside `snippet`
  bool operator==(const TextSearchBlock&) const = default;
};

struct TextSearchResult {
  PageSummary page;
  std::optional<SearchMatchRange> title_match;
  // How many blocks hold at least one of the words.
  std::uint64_t matching_blocks = 0;
  // The first three of them, in page order.
  std::vector<TextSearchBlock> blocks;
  bool operator==(const TextSearchResult&) const = default;
};

struct Backlink {
  PageSummary page;  // the linking page
  std::string block_id;
  // "page_link" for a page-link block, "mark" for a page-link mark in a block's text.
  std::string via;
  std::string snippet;
  bool operator==(const Backlink&) const = default;
};

void to_json(nlohmann::ordered_json& j, const TextSearchBlock& v);
void to_json(nlohmann::ordered_json& j, const TextSearchResult& v);
void to_json(nlohmann::ordered_json& j, const Backlink& v);

inline constexpr std::size_t kDefaultTextSearchLimit = 50;
inline constexpr std::size_t kMaxTextSearchLimit = 500;

// Pages in `pages` order matched and ranked: a title match first, then more matching blocks,
// then the most recently updated, then the title (lower-cased), then the id. `title_of` gives a
// page's current title by id (for page-link blocks); nothing when no page has that id. An empty
// query finds nothing. The limit is 50 when absent, then kept within 1..500.
std::vector<TextSearchResult> search_text(
    std::span<const IndexedPage* const> pages, std::string_view query,
    std::optional<std::size_t> limit,
    const std::function<std::optional<std::string>(std::string_view)>& title_of);

// Every link to `target` from another page's blocks or marks, by the linking page's title
// (lower-cased), then its id, then page order; a block linking both ways is listed once per way.
std::vector<Backlink> find_backlinks(std::span<const IndexedPage* const> pages,
                                     std::string_view target);

// The text around characters [start, end) of `text`: up to `before` characters before and
// enough after to make about `width` in all, "…" marking each cut.
std::string snippet_around(std::string_view text, std::size_t start, std::size_t end,
                           std::size_t before = 30, std::size_t width = 120);

}  // namespace kelmo
