/*
 * Checks the small helpers the page model is built on: slugs and titles, Unicode text, timestamps,
 * hashes and revisions, ids, text diffs and the index page. The tests call the helpers directly,
 * mostly with literal inputs, and share no state, so they can run in any order. Where exact output
 * matters, as with digests and timestamps, the whole string is compared, so a change of format
 * fails here. Some expected texts are plain UTF-8 literals and others are byte escapes, so the
 * source must stay UTF-8.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <chrono>
#include <regex>
#include <set>

#include "kelmo/model/content_hash.h"
#include "kelmo/model/index_page.h"
#include "kelmo/model/revision.h"
#include "kelmo/model/rfc3339.h"
#include "kelmo/model/slugify.h"
#include "kelmo/model/text_replacement.h"
#include "kelmo/model/title.h"
#include "kelmo/model/unicode.h"
#include "kelmo/model/uuid.h"

namespace kelmo {
namespace {

TEST(Slugify, Table) {
  // Lower-casing comes before the ASCII filter, which is how the Kelvin sign survives as "k". Each
  // run of other characters gives one hyphen, and none is left at either end: in "Café au lait"
  // the é and the space after it make a single hyphen. The Kelvin literal is split because "e" is
  // a hex digit and would be read as part of the escape.
  const std::pair<const char*, const char*> cases[] = {
      {"Index (old)", "index-old"},
      {"  --Hello,   World!--  ", "hello-world"},
      {"Rock & Roll 2", "rock-roll-2"},
      {"Café au lait", "caf-au-lait"},  // a non-ASCII letter is a separator
      {"naïve", "na-ve"},
      {"日本語", "untitled"},
      {"", "untitled"},
      {"!!!", "untitled"},
      {"ABC", "abc"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},                        // KELVIN SIGN lower-cases to an ASCII k
      {"\xC4\xB0stanbul", "i-stanbul"},  // İ becomes i and a combining dot
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(slugify(in), out) << in;
}

TEST(CleanTitle, TrimsUnicodeWhitespaceAndDefaults) {
  EXPECT_EQ(clean_title("  Notes\t"), "Notes");
  EXPECT_EQ(clean_title("\xE3\x80\x80Wide\xC2\xA0"), "Wide");  // ideographic space, NBSP
  // Trimming comes before the test for empty, so blank titles get the default too.
  EXPECT_EQ(clean_title("   "), "Untitled");
  EXPECT_EQ(clean_title(""), "Untitled");
}

TEST(Unicode, CountsCharactersAndSurvivesIllFormedBytes) {
  // Seven bytes but three characters: one, two and four bytes long.
  EXPECT_EQ(char_count("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  // FF can never occur in UTF-8, and C3 begins a two-byte character that does not follow.
  EXPECT_EQ(char_count("\xFF\xC3"), 2u);  // each bad byte is one character
  // An ill-formed byte is not white space and is kept as it is, not replaced.
  EXPECT_EQ(trim_whitespace(" \xFF "), "\xFF");
  // Sigma at the end of a word becomes ς (CF 82), elsewhere σ (CF 83). Lower-casing therefore
  // depends on the neighbours and cannot go character by character.
  EXPECT_EQ(to_lower("ÄBC\xCE\xA3"), "äbc\xCF\x82");  // final sigma
}

// What a server URL must not hold: white space, control characters, or bytes that are not UTF-8.
TEST(Unicode, SpaceOrControl) {
  // C2 85 is the control character U+0085. ED A0 80 would encode a surrogate, which UTF-8 does not
  // allow, so it counts as ill-formed.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/a", false}, {"https://ex\xC3\xA9.org", false}, {"a b", true},
      {"a\xC2\xA0z", true} /* no-break space */, {"a\x7F", true}, {"a\xC2\x85", true},
      {"\xE3\x80\x80", true} /* ideographic space */, {"a\xFF", true}, {"\xED\xA0\x80", true},
      {"", false}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(has_space_or_control(text), expected) << text;
}

// ASCII text takes a short path; it must agree with the full Unicode rules it stands in for.
TEST(Unicode, AsciiAgreesWithTheUnicodeRules) {
  std::string ascii;
  // Starts at 0, so the string holds a NUL and has to be handled by its size, not as a C string.
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(is_unicode_whitespace(c), u_isUWhiteSpace(static_cast<UChar32>(c)) != 0)
        << static_cast<int>(c);
    ascii.push_back(static_cast<char>(c));
  }
  // The same text with one non-ASCII character after it goes through the full rules.
  EXPECT_EQ(to_lower(ascii) + "\xC3\xA9", to_lower(ascii + "\xC3\x89"));
  // The map has one entry more than the text, for the position after the last character: 129 for
  // these 128. ASCII keeps its length when lower-cased, so each position maps to itself.
  const LoweredText mapped = to_lower_mapped(ascii);
  EXPECT_EQ(mapped.lowered, to_lower(ascii));
  ASSERT_EQ(mapped.start_of.size(), ascii.size() + 1);
  for (std::size_t k = 0; k <= ascii.size(); ++k) {
    EXPECT_EQ(mapped.start_of[k], k);
    EXPECT_EQ(mapped.end_of[k], k);
  }
}

TEST(Rfc3339, Formats) {
  using namespace std::chrono;
  const auto at = [](std::int64_t ns) { return NanoTime(nanoseconds(ns)); };
  EXPECT_EQ(format_rfc3339(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(at(1'709'622'489'000'000'000)), "2024-03-05T07:08:09Z");
  // Trailing zeros of the fraction are dropped: 120,000,000 ns prints as ".12", while 1 ns needs
  // all nine digits.
  EXPECT_EQ(format_rfc3339(at(1'709'622'489'120'000'000)), "2024-03-05T07:08:09.12Z");
  EXPECT_EQ(format_rfc3339(at(1'709'622'489'000'000'001)), "2024-03-05T07:08:09.000000001Z");
  // Rounds down, not towards zero: -1 ns is second -1 plus 999,999,999 ns.
  EXPECT_EQ(format_rfc3339(at(-1)), "1969-12-31T23:59:59.999999999Z");
  const std::int64_t year_10000 = 253'402'300'800;
  EXPECT_EQ(format_rfc3339(year_10000 - 1, 5), "9999-12-31T23:59:59.000000005Z");
  // A year outside 0000 to 9999 does not fit the four-digit form, so the result is the epoch
  // instead of an error.
  EXPECT_EQ(format_rfc3339(year_10000, 0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(-62'167'219'201, 0), "1970-01-01T00:00:00Z");  // year -1
  EXPECT_EQ(format_rfc3339(INT64_MIN, 0), "1970-01-01T00:00:00Z");
  // The fraction is optional in the pattern because the clock may stand on a whole second.
  EXPECT_TRUE(std::regex_match(now_rfc3339(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")));
}

TEST(ContentHash, Sha256) {
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(to_lower_hex(content_hash("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Revision, ExactDigestOfCompactFieldOrderedJson) {
  BlockView a;
  a.id = "b1";
  a.kind = "paragraph";
  // An accented letter, quotes and a newline here, and a control character in the second block,
  // bring JSON escaping into the digest. Any change of escaping, field order or spacing gives
  // another revision for the same blocks.
  a.text = "H\xC3\xA9 \"x\"\n";
  a.rich_text = {{a.text, {{"href", std::nullopt, std::nullopt, "https://e.x"}}}};
  BlockView b;
  b.id = "b2";
  b.kind = "todo";
  b.text = std::string("a\x01");
  b.list_level = 2;
  b.checked = true;
  std::vector<BlockView> blocks{a, b};
  auto rev = revision_for_blocks(blocks);
  ASSERT_TRUE(rev);
  EXPECT_EQ(*rev, "sha256:c329b947e7f1fcdae09c2606f5af95e5839988bd44b2a41ff534c80bc2898e6e");
  EXPECT_EQ(*revision_for_blocks(blocks), *rev);
  // An empty list has a revision as well, not an error.
  EXPECT_EQ(*revision_for_blocks({}),
            "sha256:4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  // Only the check mark differs, so the revision must cover more than the text.
  blocks[1].checked = false;
  EXPECT_NE(*revision_for_blocks(blocks), *rev);
}

TEST(Revision, InvalidUtf8IsAJsonError) {
  BlockView a;
  a.id = "b";
  // The byte is refused rather than replaced: replacement could give two different texts the same
  // revision.
  a.text = "\xFF";
  std::vector<BlockView> blocks{a};
  auto rev = revision_for_blocks(blocks);
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().kind, ModelErrorKind::Json);
}

TEST(Uuid, LowercaseHyphenatedVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(id);
    // The 4 is the version digit. The variant bits 10 leave only 8, 9, a or b at the start of the
    // fourth group.
    EXPECT_TRUE(std::regex_match(
        *id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Uuid, PeerIdIsTheFirstEightBytesBigEndian) {
  // The first eight bytes read as 0x4B454C4D4F000001; the nines must have no effect.
  UuidBytes b{0x4B, 0x45, 0x4C, 0x4D, 0x4F, 0x00, 0x00, 0x01, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(peer_id_from_uuid(b), kBootstrapPeer);
  auto peer = random_runtime_peer_id();
  ASSERT_TRUE(peer);
  EXPECT_NE(*peer, kBootstrapPeer);
}

TEST(TextReplacement, Table) {
  struct Case {
    const char* old_text;
    const char* new_text;
    std::optional<TextReplacement> expected;
  };
  // Expected values are start, characters removed and text inserted. "hello world" shares the
  // prefix "hello " (6) and the suffix "world", so only "big " goes in. For "aaa" to "aa" the
  // prefix takes both characters, leaving nothing for a suffix. The two emoji differ only in their
  // last byte, yet are replaced whole; a comparison by bytes would split the character.
  const Case cases[] = {
      {"same", "same", std::nullopt},
      {"hello world", "hello big world", TextReplacement{6, 0, "big "}},
      {"abc", "abcdef", TextReplacement{3, 0, "def"}},
      {"abcdef", "abc", TextReplacement{3, 3, ""}},
      {"abc", "", TextReplacement{0, 3, ""}},
      {"", "xy", TextReplacement{0, 0, "xy"}},
      {"aaa", "aa", TextReplacement{2, 1, ""}},  // the suffix never overlaps the prefix
      {"h\xC3\xA9llo", "h\xC3\xA9y llo", TextReplacement{2, 0, "y "}},  // offsets in characters
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x81x", TextReplacement{0, 1, "\xF0\x9F\x98\x81"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minimal_text_replacement(c.old_text, c.new_text), c.expected)
        << c.old_text << " -> " << c.new_text;
  }
}

TEST(IndexPage, ContentAndOldTitles) {
  // A title block does not count even with text, and a divider counts without any. White space
  // alone is not content.
  EXPECT_FALSE(block_has_content({"title", std::nullopt, false, false, "Index"}));
  EXPECT_TRUE(block_has_content({"divider", std::nullopt, false, false, ""}));
  EXPECT_FALSE(block_has_content({"paragraph", false, false, false, "  \n"}));
  EXPECT_TRUE(block_has_content({std::nullopt, true, false, false, ""}));
  EXPECT_TRUE(block_has_content({"mystery", std::nullopt, false, true, ""}));
  EXPECT_TRUE(block_has_content({"body", std::nullopt, false, false, "x"}));

  std::set<std::string, std::less<>> titles;
  // Captures the set by reference, so the reassignment below is seen. The transparent comparator
  // lets count take a string_view directly.
  const auto taken = [&](std::string_view t) { return titles.count(t) > 0; };
  EXPECT_EQ(old_index_title(taken), "Index (old)");
  titles = {"Index (old)", "Index (old) 2"};
  // The plain title counts as the first, so numbering begins at 2; with that taken as well, 3 is
  // the next free one.
  EXPECT_EQ(old_index_title(taken), "Index (old) 3");
}

}  // namespace
}  // namespace kelmo
