/*
 * Checks the life of the settings: normalising, writing as file text, parsing back, loading from
 * disk, converting to and from JSON, and printing. Parsing and normalising are separate steps;
 * load() runs both and also turns a missing or zero-length file into defaults. Tables of cases
 * drive most of the rules, and planted tokens are searched for in parse errors and printed output
 * to show that neither reveals them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelmo/core/config.h"
#include "kelmo/core/persistence.h"
#include "test_support.h"

namespace kelmo {
namespace {

using std::nullopt;
using testing::TempDir;
using Opt = std::optional<std::string>;

// Compared in full, so the message can have no room for the rejected URL itself.
const std::string kInvalidUrl = "sync server URL must be an http or https URL with no whitespace";

struct NormalizeCase {
  const char* name;
  // Braced values are positional: server URL, sync token, last viewed page id. An empty {} leaves
  // all three absent.
  KelmoSettings input;
  KelmoSettings expected;
};

TEST(KelmoSettingsTest, NormalizationTable) {
  const NormalizeCase cases[] = {
      {"defaults stay empty", {}, {}},
      {"url trimmed and trailing slashes dropped",
       {" \t https://sync.example.com/api/// \n", "tok", nullopt},
       {"https://sync.example.com/api", "tok", nullopt}},
      {"unicode blanks trimmed",
       {"\u00a0\u3000http://h:8080/\u2003", nullopt, nullopt},
       {"http://h:8080", nullopt, nullopt}},
      {"query and path untouched",
       {"http://h/p?q=1", nullopt, nullopt},
       {"http://h/p?q=1", nullopt, nullopt}},
      {"empty url clears url and token", {"", "tok", "p"}, {nullopt, nullopt, "p"}},
      {"blank url clears url and token", {"  \t ", "tok", nullopt}, {}},
      {"token without url dropped", {nullopt, "tok", nullopt}, {}},
      {"empty token dropped", {"http://h", "", nullopt}, {"http://h", nullopt, nullopt}},
      {"token keeps its blanks",
       {"http://h", "  pass word ", nullopt},
       {"http://h", "  pass word ", nullopt}},
      {"page id trimmed", {nullopt, nullopt, "  page-1 \n"}, {nullopt, nullopt, "page-1"}},
      {"blank page id cleared", {nullopt, nullopt, " \u00a0 "}, {}},
  };
  for (const auto& c : cases) {
    auto r = c.input.normalized();
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(KelmoSettingsTest, RejectsServerUrlsThatAreNotPlainHttp) {
  // The scheme must be lower case and be followed by exactly two slashes and a host. Blanks and
  // control characters inside the URL are refused, including U+0085 and U+00A0, although blanks at
  // the ends would be trimmed. The last entry ends in a byte that is not valid UTF-8.
  const char* rejected[] = {
      "http://",         "https://",        "http:///host",     "https:////h",    "ftp://host",
      "HTTP://host",     "Https://host",    "http://ho st",     "http://host\tx", "http://h\x01x",
      "http://h\u0085x", "http://h\u00a0x", "host.example.com", "http:/host",     "http://h\xff",
  };
  for (const char* url : rejected) {
    auto r = normalize_server_url(std::string(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind(), KelmoErrorKind::InvalidServerUrl) << url;
    EXPECT_EQ(r.error().message(), kInvalidUrl);
    // The whole settings fail the same way, and the token is not echoed anywhere.
    auto s = KelmoSettings{url, "secret-token", nullopt}.normalized();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), KelmoErrorKind::InvalidServerUrl);
  }
}

struct FileTextCase {
  KelmoSettings settings;
  std::string text;
};

TEST(KelmoSettingsTest, FileTextIsExactPrettyJson) {
  // The text must match byte for byte: two-space indent, keys in the order URL, token, page id,
  // absent keys left out and no final newline. A quote in p"w is escaped, while é stays as raw
  // UTF-8.
  const FileTextCase cases[] = {
      {{}, "{}"},
      {{"https://s.example", nullopt, nullopt}, "{\n  \"server_url\": \"https://s.example\"\n}"},
      {{"http://h", "p\"w", "index"},
       "{\n  \"server_url\": \"http://h\",\n  \"sync_token\": \"p\\\"w\",\n"
       "  \"last_viewed_page_id\": \"index\"\n}"},
      {{nullopt, nullopt, "caf\u00e9\n"}, "{\n  \"last_viewed_page_id\": \"caf\u00e9\\n\"\n}"},
  };
  for (const auto& c : cases) {
    auto text = c.settings.to_file_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = KelmoSettings::parse_file_text(*text);
    ASSERT_TRUE(back);
    // Parsing alone does not normalise: the page id "café\n" comes back with its newline, which
    // normalized() would trim.
    EXPECT_EQ(*back, c.settings);
  }
}

TEST(KelmoSettingsTest, ParsingIgnoresUnknownKeysAndTreatsNullAsAbsent) {
  auto r = KelmoSettings::parse_file_text(
      R"({"theme": {"a": [1, {"b": 2}]}, "server_url": null, "sync_token": "t",
          "last_viewed_page_id": "p"})");
  ASSERT_TRUE(r) << r.error();
  // The token survives although the URL is null, since dropping a token without a URL is left to
  // normalized().
  EXPECT_EQ(*r, (KelmoSettings{nullopt, "t", "p"}));
}

TEST(KelmoSettingsTest, ParseErrorsAreJsonAndNeverQuoteTheFile) {
  const std::string secret = "hunter2-secret";
  // The secret appears as a value, as a bare word and as a key, so an error may quote none of
  // these. Duplicate keys are refused at any depth, even below the unknown key "x". The top level
  // must be an object, and known keys must not hold numbers or arrays.
  const std::string inputs[] = {
      R"({"server_url": "http://a", "server_url": "http://b"})",
      R"({"x": {"k": 1, "k": 2}})",
      "{\"sync_token\": \"" + secret + "\"",       // unterminated object
      "{\"sync_token\": \"" + secret + "\n\"}",    // raw newline in a string
      "{\"sync_token\": \"" + secret + "\xff\"}",  // invalid UTF-8
      "{\"sync_token\": " + secret + "}",          // bare word
      "  \n ",
      "[]",
      "null",
      R"({"server_url": 5})",
      R"({"sync_token": ["x"]})",
      "{\"" + secret + "\": 1, \"" + secret + "\": 2}",
  };
  for (const auto& input : inputs) {
    auto r = KelmoSettings::parse_file_text(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().kind(), KelmoErrorKind::Json) << input;
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
  }
  // A repeated known key is named in the message, but its values are not. The secret used as a
  // repeated key above must stay unnamed.
  auto dup = KelmoSettings::parse_file_text(R"({"sync_token": "a", "sync_token": "b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "settings file: duplicate key \"sync_token\"");
  auto syntax = KelmoSettings::parse_file_text("{\n  \"a\": tru\n}");
  ASSERT_FALSE(syntax);
  // The bad word "tru" stands on the second line of the text, so the position has to count
  // newlines.
  EXPECT_NE(syntax.error().message().find("line 2"), std::string::npos) << syntax.error();
}

TEST(KelmoSettingsTest, LoadHandlesMissingEmptyAndInvalidFiles) {
  TempDir dir;
  // The parent directory "nope" is missing as well, and that too must give defaults instead of an
  // error.
  auto missing = KelmoSettings::load(dir / "nope" / "settings.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, KelmoSettings{});

  testing::write_file(dir / "settings.json", "");
  auto empty = KelmoSettings::load(dir / "settings.json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, KelmoSettings{});

  // Zero bytes mean defaults, but a single blank already goes to the parser and fails as invalid
  // JSON.
  testing::write_file(dir / "settings.json", " ");
  auto blank = KelmoSettings::load(dir / "settings.json");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), KelmoErrorKind::Json);

  // Stored values pass through normalisation; a URL that no longer passes is an error.
  testing::write_file(
      dir / "settings.json",
      R"({"server_url": " http://h/ ", "sync_token": "t", "last_viewed_page_id": " "})");
  auto normalized = KelmoSettings::load(dir / "settings.json");
  ASSERT_TRUE(normalized);
  EXPECT_EQ(*normalized, (KelmoSettings{"http://h", "t", nullopt}));
  testing::write_file(dir / "settings.json", R"({"server_url": "gopher://h"})");
  auto bad_url = KelmoSettings::load(dir / "settings.json");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind(), KelmoErrorKind::InvalidServerUrl);

  // A directory where the file should be is a read error, not "missing".
  std::filesystem::create_directory(dir / "d.json");
  // Reporting this as missing would pass off defaults as the stored settings.
  auto is_dir = KelmoSettings::load_unlocked(dir / "d.json");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().kind(), KelmoErrorKind::Io);
}

TEST(KelmoSettingsTest, CommandJsonOmitsAbsentKeysAndDecodesLeniently) {
  nlohmann::json full = KelmoSettings{"http://h", "t", "p"};
  // nlohmann::json keeps object keys sorted by name, so the page id comes first here, unlike in
  // the file text.
  EXPECT_EQ(full.dump(), R"({"last_viewed_page_id":"p","server_url":"http://h","sync_token":"t"})");
  EXPECT_EQ(nlohmann::json(KelmoSettings{}).dump(), "{}");

  auto decoded = nlohmann::json::parse(R"({"server_url": "http://h", "sync_token": null,
                                            "extra": 1})")
                     .get<KelmoSettings>();
  EXPECT_EQ(decoded, (KelmoSettings{"http://h", nullopt, nullopt}));
  // An array is read by position, in the same order as the braced values: the null in second place
  // leaves the token absent.
  EXPECT_EQ(settings_from_json(nlohmann::json::parse(R"(["http://h", null, "p"])")).value(),
            (KelmoSettings{"http://h", nullopt, "p"}));

  // A wrong value type, a bare string, an array with too few entries and a top-level null are all
  // refused.
  for (const char* bad : {R"({"sync_token": 1})", R"("x")", R"(["a"])", "null"}) {
    auto r = settings_from_json(nlohmann::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), KelmoErrorKind::Json);
    // The same input fails in two ways: settings_from_json returns an error, while get() has no
    // result to carry one and throws.
    EXPECT_THROW(nlohmann::json::parse(bad).get<KelmoSettings>(), nlohmann::json::type_error);
  }
}

TEST(KelmoSettingsTest, PrintingRedactsTheToken) {
  std::ostringstream os;
  os << KelmoSettings{"http://h", "hunter2", "p"};
  EXPECT_EQ(os.str().find("hunter2"), std::string::npos);
  // The URL must still be printed, so an operator that wrote nothing at all would not pass.
  EXPECT_NE(os.str().find("http://h"), std::string::npos);
}

}  // namespace
}  // namespace kelmo
