#include "kelmo/model/search.h"

#include <gtest/gtest.h>

namespace kelmo {
namespace {

SearchPage page(const char* id, const char* title, const char* updated, const char* body = "") {
  return {{id, title, "slug", updated}, body};
}

std::vector<std::string> result_ids(const std::vector<PageSearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.id);
  return out;
}

TEST(SearchMatchRange, CharacterOffsetsAfterLowerCasing) {
  using R = std::optional<SearchMatchRange>;
  const std::tuple<const char*, const char*, R> cases[] = {
      {"Hello World", "WORLD", SearchMatchRange{6, 11}},
      {"Hello", "  ell  ", SearchMatchRange{1, 4}},
      {"Hello", "   ", std::nullopt},
      {"Hello", "xyz", std::nullopt},
      {"\xC3\x89t\xC3\xA9 caf\xC3\xA9", "CAF\xC3\x89", SearchMatchRange{4, 8}},  // Été café
      // İ lower-cases to two characters (i and a combining dot): offsets count characters of
      // the lower-cased text, the end capped at the original's length.
      {"\xC4\xB0stanbul Notes", "notes", SearchMatchRange{10, 14}},
      {"\xC4\xB0stanbul", "i", SearchMatchRange{0, 1}},
      {"x\xC4\xB0y", "\xCC\x87y", SearchMatchRange{2, 3}},  // match starting inside İ
      {"\xE2\x84\xAA"
       "elvin",
       "kel", SearchMatchRange{0, 3}},
      {"Kelvin", "\xE2\x84\xAA", SearchMatchRange{0, 1}},  // the Kelvin sign lowers to k
      {"NOTES on \xC3\x89t\xC3\xA9", "on \xC3\xA9", SearchMatchRange{6, 10}},
  };
  for (const auto& [text, query, expected] : cases) {
    EXPECT_EQ(search_match_range(text, query), expected) << text << " / " << query;
  }
}

// Full case mapping (special casings that lengthen or change a character, characters outside
// the BMP) against the plain rule: start = characters of the lower-cased text before the match,
// end = start + the query's characters, at most the original's length.
TEST(SearchMatchRange, FullCaseMappingTable) {
  using R = std::optional<SearchMatchRange>;
  const std::tuple<const char*, const char*, R> cases[] = {
      {"\xC4\xB0stanbul", "stanbul", SearchMatchRange{2, 8}},          // İstanbul
      {"\xC4\xB0stanbul", "\xC4\xB0STANBUL", SearchMatchRange{0, 8}},  // query lengthens too
      {"\xC4\xB0\xC4\xB0", "\xCC\x87", SearchMatchRange{1, 2}},        // first dot
      {"\xC4\xB0\xC4\xB0x", "x", SearchMatchRange{3, 3}},              // past the end: capped
      {"STRASSE", "stra\xC3\x9F", std::nullopt},                       // no folding: ß stays ß
      {"Stra\xC3\x9F"
       "e",
       "SSE", std::nullopt},
      {"\xC3\x9F"
       "ab",
       "ab", SearchMatchRange{1, 3}},  // ß lowers to itself
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82",
       SearchMatchRange{0, 3}},  // ΣΑΣ: final sigma
      {"\xF0\x90\x90\x80"
       "bc",
       "\xF0\x90\x90\xA8"
       "b",
       SearchMatchRange{0, 2}},  // Deseret 𐐀 lowers to 𐐨
      {"a\xF0\x9F\x98\x80"
       "B",
       "b", SearchMatchRange{2, 3}},                         // an emoji is one character
      {"\xE1\xBE\x88x", "x", SearchMatchRange{1, 2}},        // ᾈ lowers to one character
      {"\xE2\x84\xA6", "\xCF\x89", SearchMatchRange{0, 1}},  // the Ohm sign lowers to ω
      {"ABC", "abc", SearchMatchRange{0, 3}},
      {"abc", "ABC", SearchMatchRange{0, 3}},
  };
  for (const auto& [text, query, expected] : cases) {
    EXPECT_EQ(search_match_range(text, query), expected) << text << " / " << query;
  }
}

TEST(FirstNonblankLine, SkipsBlankLines) {
  EXPECT_EQ(first_nonblank_line("\n  \r\n  second line \nthird"), "second line");
  EXPECT_EQ(first_nonblank_line(" \n\t"), std::nullopt);
  // A missing or unknown kind counts as body text; titles and dividers do not.
  EXPECT_TRUE(block_feeds_body_line(std::nullopt));
  EXPECT_TRUE(block_feeds_body_line("mystery"));
  EXPECT_FALSE(block_feeds_body_line("title"));
  EXPECT_FALSE(block_feeds_body_line("divider"));
}

TEST(SearchPages, RanksBeforeRecency) {
  const std::vector<SearchPage> pages{
      page("a", "Notes on plans", "2024-09"),           // title, elsewhere: rank 1
      page("b", "Other", "2024-12", "plans for June"),  // body at start: rank 2
      page("c", "Plans", "2024-01"),                    // title at start: rank 0
      page("d", "Misc", "2024-11", "my plans"),         // body elsewhere: rank 3
      page("e", "Nothing", "2024-12"),
  };
  auto results = search_pages(pages, "PLANS");
  // b is newer than c and a but comes third, because its hit is in the body. e shares the newest
  // date, yet is left out for lack of a match.
  EXPECT_EQ(result_ids(results), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(results[2].body_match, (SearchMatchRange{0, 5}));
  EXPECT_EQ(results[2].title_match, std::nullopt);
}

TEST(SearchPages, EmptyQueryListsMostRecentThenTitle) {
  const std::vector<SearchPage> pages{
      page("1", "beta", "2024-01"),
      page("2", "Alpha", "2024-01"),
      page("3", "Zed", "2024-05"),
  };
  auto results = search_pages(pages, "   ");
  // Page 3 has the latest date; 1 and 2 share theirs, so the title puts Alpha before beta.
  EXPECT_EQ(result_ids(results), (std::vector<std::string>{"3", "2", "1"}));
  for (const auto& r : results) {
    EXPECT_FALSE(r.title_match);
    EXPECT_FALSE(r.body_match);
  }
}

TEST(SearchPages, Limits) {
  std::vector<SearchPage> pages;
  for (int i = 0; i < 150; ++i) pages.push_back(page("p", "Page", "t"));
  // 150 pages exceed the ceiling, so the limit alone sets the size: 32 by default, with requests
  // clamped to 1 through 100.
  EXPECT_EQ(search_pages(pages, "").size(), 32u);
  EXPECT_EQ(search_pages(pages, "", 0).size(), 1u);
  EXPECT_EQ(search_pages(pages, "", 7).size(), 7u);
  EXPECT_EQ(search_pages(pages, "", 500).size(), 100u);
}

}  // namespace
}  // namespace kelmo
