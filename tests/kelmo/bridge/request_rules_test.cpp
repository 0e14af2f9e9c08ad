// The small parsing rules under the HTTP API and start-up, as tables.

#include <gtest/gtest.h>

#include <cstdlib>

#include "kelmo/bridge/logging.h"
#include "kelmo/bridge/request_headers.h"
#include "kelmo/bridge/shutdown.h"
#include "kelmo/bridge/socket_address.h"
#include "kelmo/bridge/startup.h"

namespace kelmo::bridge {
namespace {

// The process tests see one bind address at a time; this table pins the parser itself. Accepted
// rows go through parse, then to_string and ip.is_loopback, so a change in any of the three shows
// here.
TEST(SocketAddress, ParsesExactlyAsWritten) {
  struct Case {
    const char* text;
    // The text to_string must give back, which can differ from the input: "[0:0:0:0:0:0:0:1]:80"
    // comes back as "[::1]:80".
    const char* canonical;  // nullptr: refused
    bool loopback;
  };
  // Ports run from 0 to 65535, digits only, so 65536 and "+80" fail. An IPv6 address needs its
  // brackets and an IPv4 address must not have them. Nothing is trimmed or looked up: a blank at
  // either end, a host name, a zone id, the short form 127.1 and an octet with a leading zero are
  // all refused.
  for (const auto& c : std::initializer_list<Case>{
           {"127.0.0.1:3999", "127.0.0.1:3999", true},
           {"127.255.0.9:0", "127.255.0.9:0", true},
           {"0.0.0.0:4000", "0.0.0.0:4000", false},
           {"10.1.2.3:65535", "10.1.2.3:65535", false},
           {"[::1]:0", "[::1]:0", true},
           {"[0:0:0:0:0:0:0:1]:80", "[::1]:80", true},
           {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", false},
           {"[::]:80", "[::]:80", false},
           {"localhost:3999", nullptr, false},
           {" 127.0.0.1:3999", nullptr, false},
           {"127.0.0.1:3999 ", nullptr, false},
           {"127.0.0.1", nullptr, false},
           {"127.0.0.1:", nullptr, false},
           {"127.0.0.1:65536", nullptr, false},
           {"127.0.0.1:+80", nullptr, false},
           {"127.0.0.01:80", nullptr, false},
           {"127.1:80", nullptr, false},
           {"::1:80", nullptr, false},
           {"[127.0.0.1]:80", nullptr, false},
           {"[::1]80", nullptr, false},
           {"[fe80::1%eth0]:80", nullptr, false},
           {"", nullptr, false},
       }) {
    auto parsed = SocketAddress::parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      // A refused row has no value, so it must not reach the dereferences below.
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference the result.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->to_string(), c.canonical);
    EXPECT_EQ(parsed->ip.is_loopback(), c.loopback) << c.text;
  }
}

// The functions under test read the process environment, which outlives this test, so each part
// removes its variables when its table is done.
TEST(Startup, BindAndTokenFromEnvironment) {
  struct Case {
    const char* bind;
    const char* dev_bind;
    const char* expected;  // nullptr: error
  };
  for (const auto& c : std::initializer_list<Case>{
           {nullptr, nullptr, "127.0.0.1:3999"},
           {nullptr, "[::1]:5000", "[::1]:5000"},
           {"127.0.0.2:1", "[::1]:5000", "127.0.0.2:1"},
           {"127.0.0.2:1", "garbage", "127.0.0.2:1"},
           {"\xff\xfe", "[::1]:5000", "[::1]:5000"},  // not UTF-8 counts as unset
           {"", nullptr, nullptr},
           {nullptr, "localhost:1", nullptr},
       }) {
    // Both variables are set or removed for each row, so no value is left over from the row
    // before; the last argument 1 makes setenv replace an existing value.
    c.bind ? setenv("KELMO_BRIDGE_BIND", c.bind, 1) : unsetenv("KELMO_BRIDGE_BIND");
    c.dev_bind ? setenv("KELMO_DEV_BRIDGE_BIND", c.dev_bind, 1) : unsetenv("KELMO_DEV_BRIDGE_BIND");
    auto address = bind_address_from_env();
    if (c.expected == nullptr) {
      ASSERT_FALSE(address.has_value());
      // The message names the main variable even when the bad value came from the dev one, as in
      // the "localhost:1" row. The causes must not be empty, so the error carries more than this
      // fixed text.
      EXPECT_EQ(address.error().message, "KELMO_BRIDGE_BIND must be a socket address");
      EXPECT_FALSE(address.error().causes.empty());
    } else {
      ASSERT_TRUE(address.has_value()) << c.expected;
      EXPECT_EQ(address->to_string(), c.expected);
    }
  }
  unsetenv("KELMO_BRIDGE_BIND");
  unsetenv("KELMO_DEV_BRIDGE_BIND");

  struct TokenCase {
    const char* value;
    std::optional<std::string> expected;
  };
  // Blanks are trimmed at both ends, including the non-ASCII space U+3000, while the one inside
  // "abc def" stays. A value of nothing but blanks counts as no token, so it cannot satisfy the
  // rule for binding outside loopback.
  for (const auto& c : std::initializer_list<TokenCase>{
           {nullptr, std::nullopt},
           {"", std::nullopt},
           {" \t\n ", std::nullopt},
           {"  abc def \n", "abc def"},
           {"\u3000tok\u3000", "tok"},
           {" \xff\xfe ", "\xff\xfe"},  // kept (it can never match, which is the safe side)
       }) {
    c.value ? setenv("KELMO_BRIDGE_TOKEN", c.value, 1) : unsetenv("KELMO_BRIDGE_TOKEN");
    EXPECT_EQ(token_from_env(), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv("KELMO_BRIDGE_TOKEN");

  auto open = *SocketAddress::parse("0.0.0.0:1");
  EXPECT_FALSE(check_exposure(open, false).has_value());
  EXPECT_EQ(check_exposure(open, false).error().message,
            "KELMO_BRIDGE_TOKEN is required when binding outside loopback");
  EXPECT_TRUE(check_exposure(open, true).has_value());
  EXPECT_TRUE(check_exposure(*SocketAddress::parse("[::1]:1"), false).has_value());
}

TEST(RequestHeaders, BearerTokenIsExact) {
  // The blank inside the token shows that everything after "Bearer " is compared as one piece:
  // code that split the header at blanks would see only "tok" and fail the first row.
  const std::string token = "tok en";
  struct Case {
    // nullopt is a missing header and "" an empty one; both are refused once a token is set.
    std::optional<std::string_view> header;
    bool ok;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"Bearer tok en", true},
           {std::nullopt, false},
           {"", false},
           {"bearer tok en", false},
           {"BEARER tok en", false},
           {"Bearer  tok en", false},
           {"Bearer tok en ", false},
           {"Bearer tok e", false},
           {"Bearer tok enn", false},
           {"Bearertok en", false},
           {"Bearer tok\x01en", false},
           {"tok en", false},
       }) {
    EXPECT_EQ(is_authorized(&token, c.header), c.ok) << c.header.value_or("(none)");
  }
  // A null token pointer means that no token is configured, and then the header is not judged at
  // all, whether missing or present.
  EXPECT_TRUE(is_authorized(nullptr, std::nullopt));
  EXPECT_TRUE(is_authorized(nullptr, "Bearer anything"));
}

TEST(RequestHeaders, WindowIdIsUnsigned32BitDecimal) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<uint32_t> id;
  };
  // One leading plus and leading zeros are accepted, blanks are not. 4294967295 is 2^32 - 1, the
  // largest id; one more gives no id instead of wrapping round to 0, and the long row of nines
  // would not fit 64 bits either.
  for (const auto& c : std::initializer_list<Case>{
           {"7", 7},
           {"+7", 7},
           {"007", 7},
           {"0", 0},
           {"4294967295", 4294967295u},
           {"4294967296", std::nullopt},
           {"99999999999999999999999", std::nullopt},
           {"-7", std::nullopt},
           {"7a", std::nullopt},
           {" 7", std::nullopt},
           {"7 ", std::nullopt},
           {"+", std::nullopt},
           {"", std::nullopt},
           {"++7", std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(parse_window_id(c.header), c.id) << c.header.value_or("(none)");
  }
}

TEST(RequestHeaders, JsonContentType) {
  struct Case {
    std::optional<std::string_view> header;
    bool json;
  };
  // The type must be application and the subtype json or something ending in +json; case and
  // parameters after the semicolon do not matter. A request that fails this rule is answered with
  // 415.
  for (const auto& c : std::initializer_list<Case>{
           {"application/json", true},
           {"application/json; charset=utf-8", true},
           {"Application/JSON", true},
           {"application/vnd.kelmo+json", true},
           {"application/problem+json;x=y", true},
           {"text/plain", false},
           {"text/json", false},
           {"application/jsonx", false},
           {"application/", false},
           {"application", false},
           {"", false},
           {std::nullopt, false},
       }) {
    EXPECT_EQ(is_json_content_type(c.header), c.json) << c.header.value_or("(none)");
  }
}

TEST(RequestHeaders, OriginPredicate) {
  struct Case {
    std::string_view origin;
    bool allowed;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"http://localhost:5173", true},
           {"http://LOCALHOST", true},
           {"https://localhost", true},
           {"http://[::1]:8080", true},
           {"https://127.1.2.3", true},
           {"http://127.0.0.1:3000", true},
           {"http://localhost.example.com", false},
           {"http://example.com", false},
           {"http://128.0.0.1", false},
           {"http://[::ffff:127.0.0.1]", false},
           {"http://[::2]", false},
           {"file://", false},
           {"file:///tmp/x", false},
           {"null", false},
           {"ws://localhost", false},
           {"http:localhost", false},
           {"http://local\x01host", false},
           {"", false},
       }) {
    EXPECT_EQ(is_allowed_origin(c.origin), c.allowed) << c.origin;
  }
}

// Hosts that only look like this machine: each must be refused.
TEST(RequestHeaders, OriginLookAlikes) {
  for (std::string_view origin : {
           "http://127.0.0.1.evil.test",
           "http://127.0.0.1.evil.test:3999",
           "https://127.1.2.3.evil.test",
           "http://[::1].evil.test",
           "http://[::1].evil.test:8080",
           "http://localhost.evil.test",
           "http://localhost.",
           "http://127.0.0.1.",
           "http://127.0.0.1.:80",
           "http://127.0.0.1@evil.test",
           "http://localhost@evil.test",
           "http://[::1]@evil.test",
           "http://127.0.0.1%2eevil.test",
           "http://127.0.0.1%2Eevil.test",
           "http://localhost%2eevil.test",
           "http://[localhost]",
           "http://[127.0.0.1.evil.test]",
           "http://[evil.test]",
           "http://127.0.0.1\\.evil.test",
           "http://127.0.0.1;.evil.test",
           "http://0x7f.0.0.1",
           "http://2130706433",
           "ws://127.0.0.1",
           "wss://localhost",
           "ftp://127.0.0.1",
           "chrome-extension://localhost",
           "http//127.0.0.1",
       }) {
    EXPECT_FALSE(is_allowed_origin(origin)) << origin;
  }
  // The forms a local page really sends stay allowed.
  for (std::string_view origin : {"http://127.0.0.1", "http://127.0.0.1:3999", "http://[::1]",
                                  "https://[0:0:0:0:0:0:0:1]:443", "http://LocalHost:1",
                                  "http://localhost/", "http://user@127.0.0.1"}) {
    EXPECT_TRUE(is_allowed_origin(origin)) << origin;
  }
}

TEST(RequestHeaders, HostPredicate) {
  struct Case {
    std::string_view host;
    bool allowed;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"127.0.0.1:3999", true},
           {"127.0.0.1", true},
           {"127.9.8.7:1", true},
           {"localhost", true},
           {"LOCALHOST:3999", true},
           {"[::1]", true},
           {"[::1]:3999", true},
           {"[0:0:0:0:0:0:0:1]:80", true},
           {"", false},
           {":3999", false},
           {"evil.test", false},
           {"evil.test:3999", false},
           {"127.0.0.1.evil.test", false},
           {"localhost.evil.test:3999", false},
           {"localhost.", false},
           {"localhost.:3999", false},
           {"::1", false},
           {"::1:3999", false},
           {"[::1", false},
           {"::1]", false},
           {"[::2]:3999", false},
           {"[::ffff:127.0.0.1]:3999", false},
           {"10.0.0.1:3999", false},
           {"127.0.0.1:", false},
           {"127.0.0.1:39a9", false},
           {"127.0.0.1:123456", false},
           {"127.0.0.1 :3999", false},
           {"127.0.0.1@evil.test", false},
           {"127.0.0.1\t", false},
           {"local\x01host", false},
       }) {
    EXPECT_EQ(is_allowed_host(c.host), c.allowed) << c.host;
  }
}

TEST(Shutdown, ExitOnStdinCloseValues) {
  for (const char* on : {"1", "true", "TRUE", "Yes", "on", "oN"}) {
    EXPECT_TRUE(parse_exit_on_stdin_close(on)) << on;
  }
  // The value is compared whole, without trimming, so " 1" leaves the feature off; the graceful
  // shutdown test relies on this to close standard input while the bridge keeps running.
  for (const char* off : {"", " 1", "1 ", "0", "false", "y", "enabled"}) {
    EXPECT_FALSE(parse_exit_on_stdin_close(off)) << off;
  }
  // getenv returns null for an unset variable, so null must mean off.
  EXPECT_FALSE(parse_exit_on_stdin_close(nullptr));
}

TEST(Logging, FilterDirectives) {
  auto defaults = LogFilter::defaults();
  // A directive for a name also covers the names below it after "::", so kelmo_bridge::http takes
  // info from kelmo_bridge, while unrelated names stay at warn.
  EXPECT_EQ(defaults.level_for("kelmo_bridge"), spdlog::level::info);
  EXPECT_EQ(defaults.level_for("kelmo_bridge::http"), spdlog::level::info);
  EXPECT_EQ(defaults.level_for("other"), spdlog::level::warn);

  // A level without a name applies to whatever no named directive covers; here "other" gets error
  // and kelmo_bridge gets debug.
  auto parsed = LogFilter::parse("error,kelmo_bridge=debug");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->level_for("kelmo_bridge"), spdlog::level::debug);
  EXPECT_EQ(parsed->level_for("kelmo_bridge::http"), spdlog::level::debug);
  EXPECT_EQ(parsed->level_for("other"), spdlog::level::err);
  // Both directives cover kelmo_bridge::http, and the one naming it more closely decides: trace,
  // not warn.
  auto specific = LogFilter::parse("kelmo_bridge=warn,kelmo_bridge::http=trace");
  ASSERT_TRUE(specific.has_value());
  EXPECT_EQ(specific->level_for("kelmo_bridge::http"), spdlog::level::trace);

  // A bad filter gives an empty result instead of quietly becoming the defaults, which leaves the
  // choice to the caller. Text without a single directive, "" or ",", counts as bad as well.
  for (const char* bad : {"", "loud", "kelmo_bridge=loud", "=info", ","}) {
    EXPECT_FALSE(LogFilter::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kelmo::bridge
