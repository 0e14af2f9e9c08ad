/*
 * Answers full-text queries and backlink lookups by scanning the indexed pages it is given. A
 * search splits the query into words, gives page-link blocks their target's current title, drops
 * pages lacking a word, then builds match ranges and snippets for the rest, sorts them and applies
 * the limit. It relies on the lower-cased copies in the index, so pages must be prepared first and
 * again after a title or text changes. Backlinks use the stored link targets instead and
 * lower-case titles themselves. The JSON conversions write keys in the order they are assigned.
 */
#include "kelmo/model/text_search.h"

#include <algorithm>

#include "kelmo/model/search.h"
#include "kelmo/model/unicode.h"

namespace kelmo {

namespace {

// Limits the snippets of a page, not its count of matching blocks.
constexpr std::size_t kShownBlocks = 3;

// The query's words, trimmed, split at white space, lower-cased, each once.
std::vector<std::string> lowered_words(std::string_view query) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    // Runs of white space flush repeatedly, and without this test they would add empty words,
    // which match everywhere.
    if (current.empty()) return;
    std::string lowered = to_lower(current);
    // Compared after lower-casing, so "Foo foo" gives the single word "foo".
    if (std::find(words.begin(), words.end(), lowered) == words.end()) {
      words.push_back(std::move(lowered));
    }
    current.clear();
  };
  for (std::size_t pos = 0; pos < query.size();) {
    const std::size_t at = pos;
    const char32_t c = next_char(query, pos);
    if (is_unicode_whitespace(c)) {
      flush();
    } else {
      // Copies the source bytes rather than re-encoding `c`, so an ill-formed byte stays as typed
      // instead of becoming U+FFFD.
      current.append(query.substr(at, pos - at));
    }
  }
  // The last word has no white space after it to trigger the flush.
  flush();
  return words;
}

// A block as the search sees it: a page-link block shows its target's current title.
struct SearchedBlock {
  // Not owned: it points into the page being searched, which must outlive this value.
  const IndexedBlock* block;
  std::string shown_text;  // only set for page-link blocks that show another text
  std::string shown_lowered;
  // Both accessors switch on `shown_text`, so it and `shown_lowered` must be set together;
  // otherwise the text and its lower-cased form would disagree.
  const std::string& text() const { return shown_text.empty() ? block->text : shown_text; }
  const std::string& lowered() const { return shown_text.empty() ? block->lowered : shown_lowered; }
};

std::optional<SearchMatchRange> first_range(std::string_view text, std::string_view query,
                                            const std::vector<std::string>& words) {
  // The whole query is tried first, then the words in query order, not by position. For the title
  // "Road map" and the query "map road" the whole fails and "map" gives [5, 8). Nothing is
  // returned when the words occur only in blocks.
  if (auto whole = search_match_range(text, query)) return whole;
  for (const auto& word : words) {
    if (auto range = search_match_range(text, word)) return range;
  }
  return std::nullopt;
}

// Where `term` (lower-cased) first occurs in the block, as a snippet and the range inside it.
TextSearchBlock shown_match(const SearchedBlock& b, std::string_view term) {
  const std::string& text = b.text();
  // The term is found in lower-cased text but the snippet is cut from the original, and the two
  // can differ in length, hence the boundary maps.
  const LoweredText lowered = to_lower_mapped(text);
  const std::size_t at = lowered.lowered.find(term);
  TextSearchBlock out{b.block->id, b.block->kind, {}, {}};
  // Falls back to the beginning of the text with the match left at [0, 0). The emptiness test also
  // keeps size() - 1 below from wrapping.
  if (at == std::string::npos || lowered.start_of.empty()) {
    out.snippet = snippet_around(text, 0, 0);
    return out;
  }
  const std::size_t k = char_count(std::string_view(lowered.lowered).substr(0, at));
  const std::size_t last = lowered.start_of.size() - 1;
  // Start rounds down and end rounds up, so a source character that is partly matched is covered
  // whole. For "İa" and "a", k is 2 in the lowered text, which maps back to [1, 2) in the source.
  const std::size_t start = lowered.start_of[std::min(k, last)];
  const std::size_t end = lowered.end_of[std::min(k + char_count(term), last)];
  out.snippet = snippet_around(text, start, end);
  // Searched again because cutting shifts the offsets: a match at character 50 has 30 characters
  // and "…" before it in the snippet, so it starts at 31.
  if (auto range = search_match_range(out.snippet, term)) out.match = *range;
  return out;
}

}  // namespace

void prepare_indexed_page(IndexedPage& page) {
  page.lowered_title = to_lower(page.summary.title);
  for (auto& block : page.blocks) block.lowered = to_lower(block.text);
}

std::string snippet_around(std::string_view text, std::size_t start, std::size_t end,
                           std::size_t before, std::size_t width) {
  const std::u32string chars = to_chars(text);
  const std::size_t n = chars.size();
  // `start` is limited first because the clamp of `end` needs its lower bound to be no greater
  // than `n`.
  start = std::min(start, n);
  end = std::clamp(end, start, n);
  // The comparison avoids unsigned wrap-around when the match is near the beginning.
  const std::size_t from = start > before ? start - before : 0;
  // The width counts from `from`, but a longer match is still kept whole. With 300 characters, a
  // match at [50, 54) and the defaults, this cuts [20, 140); the two ellipses come on top of the
  // 120 characters.
  const std::size_t to = std::min(n, std::max(end, from + width));
  std::string out;
  if (from > 0) out += "\xE2\x80\xA6";
  out += from_chars(std::u32string_view(chars).substr(from, to - from));
  if (to < n) out += "\xE2\x80\xA6";
  return out;
}

std::vector<TextSearchResult> search_text(
    std::span<const IndexedPage* const> pages, std::string_view query,
    std::optional<std::size_t> limit,
    const std::function<std::optional<std::string>(std::string_view)>& title_of) {
  const std::string_view q = trim_whitespace(query);
  const std::vector<std::string> words = lowered_words(q);
  // A blank query ends here; otherwise the word test below would be true for every page.
  if (words.empty()) return {};
  const std::string phrase = to_lower(q);

  struct Found {
    TextSearchResult result;
    // Kept so that the sort can read the prepared title, which the result does not carry.
    const IndexedPage* page;
  };
  std::vector<Found> found;
  std::vector<SearchedBlock> searched;
  for (const IndexedPage* page_ptr : pages) {
    const IndexedPage& page = *page_ptr;
    searched.clear();
    for (const IndexedBlock& block : page.blocks) {
      SearchedBlock b{&block, {}, {}};
      if (block.link_target) {
        // When the target is gone or its title is empty, the block keeps the text it was indexed
        // with.
        if (auto title = title_of(*block.link_target); title && !title->empty()) {
          b.shown_text = std::move(*title);
          b.shown_lowered = to_lower(b.shown_text);
        }
      }
      searched.push_back(std::move(b));
    }
    bool all = true;
    // Words may be spread over the title and several blocks. This runs on prepared text, so ranges
    // and snippets are built only for pages that pass.
    for (const auto& word : words) {
      const bool here = page.lowered_title.find(word) != std::string::npos ||
                        std::any_of(searched.begin(), searched.end(), [&](const SearchedBlock& b) {
                          return b.lowered().find(word) != std::string::npos;
                        });
      if (!here) {
        all = false;
        break;
      }
    }
    if (!all) continue;

    TextSearchResult result{page.summary, first_range(page.summary.title, q, words), 0, {}};
    for (const SearchedBlock& b : searched) {
      const std::string& lowered = b.lowered();
      // The whole query where the block holds it, else the word it holds first.
      std::optional<std::string_view> term;
      if (lowered.find(phrase) != std::string::npos) {
        term = phrase;
      } else {
        std::size_t best = std::string::npos;
        for (const auto& word : words) {
          const std::size_t at = lowered.find(word);
          // A missing word gives npos, which is never below `best`, so it is skipped. For "beta
          // alpha" and the query "alpha beta", "alpha" is found at 5 and then "beta" at 0 replaces
          // it.
          if (at < best) {
            best = at;
            term = word;
          }
        }
      }
      if (!term) continue;
      // Counted even when no snippet is added. A page found by its title alone can end with a
      // count of 0.
      ++result.matching_blocks;
      if (result.blocks.size() < kShownBlocks) result.blocks.push_back(shown_match(b, *term));
    }
    found.push_back({std::move(result), &page});
  }

  // The keys run from match quality to recency to title; the id settles pages equal in all of
  // these, so their order does not depend on the input.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    const bool ta = a.result.title_match.has_value();
    const bool tb = b.result.title_match.has_value();
    if (ta != tb) return ta;
    if (a.result.matching_blocks != b.result.matching_blocks) {
      return a.result.matching_blocks > b.result.matching_blocks;
    }
    const std::string& ua = a.result.page.updated_at;
    const std::string& ub = b.result.page.updated_at;
    if (ua != ub) return ua > ub;
    if (a.page->lowered_title != b.page->lowered_title) {
      return a.page->lowered_title < b.page->lowered_title;
    }
    return a.result.page.id < b.result.page.id;
  });
  const std::size_t n = std::min(
      found.size(),
      std::clamp<std::size_t>(limit.value_or(kDefaultTextSearchLimit), 1, kMaxTextSearchLimit));
  std::vector<TextSearchResult> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(found[i].result));
  return out;
}

std::vector<Backlink> find_backlinks(std::span<const IndexedPage* const> pages,
                                     std::string_view target) {
  std::vector<Backlink> out;
  for (const IndexedPage* page_ptr : pages) {
    const IndexedPage& page = *page_ptr;
    // A page's links to itself are not backlinks.
    if (page.summary.id == target) continue;
    for (const IndexedBlock& block : page.blocks) {
      if (block.link_target && *block.link_target == target) {
        out.push_back({page.summary, block.id, "page_link", snippet_around(block.text, 0, 0)});
      }
      // A separate test, not an else, so a block linking both ways gives two entries. Several
      // marks to the same target still give one.
      if (std::find(block.mark_targets.begin(), block.mark_targets.end(), target) !=
          block.mark_targets.end()) {
        // The empty range at 0 makes the snippet the beginning of the block's text, not the text
        // around the link.
        out.push_back({page.summary, block.id, "mark", snippet_around(block.text, 0, 0)});
      }
    }
  }
  // By the linking page's title, as a list of pages reads.
  std::stable_sort(out.begin(), out.end(), [](const Backlink& a, const Backlink& b) {
    const std::string ta = to_lower(a.page.title);
    const std::string tb = to_lower(b.page.title);
    if (ta != tb) return ta < tb;
    // Entries from one page compare equal, and the stable sort then leaves them in block order.
    return a.page.id < b.page.id;
  });
  return out;
}

void to_json(nlohmann::ordered_json& j, const TextSearchBlock& v) {
  j = nlohmann::ordered_json::object();
  j["block_id"] = v.block_id;
  j["kind"] = v.kind;
  j["snippet"] = v.snippet;
  // Written even when no range was found, as start 0 and end 0.
  j["match"] = {{"start", v.match.start}, {"end", v.match.end}};
}

void to_json(nlohmann::ordered_json& j, const TextSearchResult& v) {
  j = nlohmann::ordered_json::object();
  j["page"] = v.page;
  // Written as null when absent, so the key is present in every result.
  j["title_match"] = v.title_match ? nlohmann::ordered_json{{"start", v.title_match->start},
                                                            {"end", v.title_match->end}}
                                   : nlohmann::ordered_json(nullptr);
  j["matching_blocks"] = v.matching_blocks;
  j["blocks"] = v.blocks;
}

void to_json(nlohmann::ordered_json& j, const Backlink& v) {
  j = nlohmann::ordered_json::object();
  j["page"] = v.page;
  j["block_id"] = v.block_id;
  j["via"] = v.via;
  j["snippet"] = v.snippet;
}

}  // namespace kelmo
