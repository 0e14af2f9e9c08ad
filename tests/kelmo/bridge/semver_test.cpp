/*
 * Pins down a strict semantic-version grammar and the rule that two versions are compatible when
 * both parse and their major numbers are equal. A table of accepted and rejected strings drives
 * the parser, and one full parse checks how the parts are split. The second test hands raw strings
 * to the compatibility check, so malformed input on either side has to come out as false.
 */
#include "kelmo/bridge/semver.h"

#include <gtest/gtest.h>

namespace kelmo::bridge {
namespace {

TEST(SemanticVersion, ParsesExactlyTheStandardForm) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The two long major numbers sit on either side of an overflow: 18446744073709551615 is the
  // largest unsigned 64-bit value and parses, while one more has to be rejected, not wrapped to 0.
  for (const auto& c : std::initializer_list<Case>{
           {"0.3.4", true},
           {"1.0.0", true},
           {"10.20.30", true},
           {"1.0.0-alpha", true},
           {"1.0.0-alpha.1", true},
           {"1.0.0-0.3.7", true},
           {"1.0.0-x.7.z.92", true},
           {"1.0.0-x-y-z.--", true},
           {"1.0.0+20130313144700", true},
           {"1.0.0-beta+exp.sha.5114f85", true},
           {"1.0.0+21AF26D3----117B344092BD", true},
           {"1.0.0+001", true},  // build identifiers may have leading zeros
           {"18446744073709551615.0.0", true},
           {"v0.3.4", false},
           {"0.3", false},
           {"0.3.4.5", false},
           {"01.3.4", false},
           {"0.03.4", false},
           {"0.3.04", false},
           {"1.0.0-01", false},  // numeric pre-release with a leading zero
           {"1.0.0-", false},
           {"1.0.0+", false},
           {"1.0.0-alpha..1", false},
           {"1.0.0-al_pha", false},
           {"1.0.0+a+b", false},
           {" 0.3.4", false},
           {"0.3.4 ", false},
           {"", false},
           {"1..0", false},
           {"-1.0.0", false},
           {"18446744073709551616.0.0", false},
           {"a.b.c", false},
       }) {
    EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.valid) << c.text;
  }
  auto v = parse_semantic_version("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemanticVersion{1, 2, 3, {"rc", "1"}, {"build", "5"}}));
}

TEST(SemanticVersion, CompatibleWhenMajorNumbersAgree) {
  EXPECT_TRUE(sync_server_versions_are_compatible("0.3.4", "0.3.4"));
  // Minor numbers may differ even in major 0, so 0.3.4 accepts 0.9.1.
  EXPECT_TRUE(sync_server_versions_are_compatible("0.3.4", "0.9.1"));
  EXPECT_TRUE(sync_server_versions_are_compatible("0.3.4", "0.0.0-rc.1+x"));
  EXPECT_FALSE(sync_server_versions_are_compatible("0.3.4", "1.0.0"));
  EXPECT_FALSE(sync_server_versions_are_compatible("0.3.4", "v0.3.4"));
  EXPECT_FALSE(sync_server_versions_are_compatible("0.3.4", ""));
  EXPECT_FALSE(sync_server_versions_are_compatible("bad", "0.3.4"));
}

}  // namespace
}  // namespace kelmo::bridge
