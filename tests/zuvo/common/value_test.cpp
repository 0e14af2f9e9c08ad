/*
 * Checks the value type that holds null, scalars, strings, bytes, lists, maps or a container id.
 * The tests follow a value from choosing its variant, through comparison and shared payloads, to
 * key lookup and JSON output. Lists are shared between copies until one is written, which affects
 * both mutation and equality, so pointer comparisons appear next to comparisons by content.
 */
#include "zuvo/common/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace zuvo {
namespace {

TEST(ZuvoValueTest, ConstructorsPickTheIntendedVariant) {
  EXPECT_EQ(ZuvoValue().kind(), ZuvoValue::Kind::Null);
  EXPECT_EQ(ZuvoValue(true).kind(), ZuvoValue::Kind::Bool);
  EXPECT_EQ(ZuvoValue(1.5).kind(), ZuvoValue::Kind::Double);
  // An int has to land in I64, although it would also convert to bool or double.
  EXPECT_EQ(ZuvoValue(7).kind(), ZuvoValue::Kind::I64);
  EXPECT_EQ(ZuvoValue(std::int64_t{-7}).kind(), ZuvoValue::Kind::I64);
  // A string literal converts to bool by a built-in conversion, so it needs its own constructor to
  // stay a string.
  EXPECT_EQ(ZuvoValue("text").kind(), ZuvoValue::Kind::String);
  EXPECT_EQ(ZuvoValue(std::string("text")).kind(), ZuvoValue::Kind::String);
  EXPECT_EQ(ZuvoValue::binary({1, 2}).kind(), ZuvoValue::Kind::Binary);
  EXPECT_EQ(ZuvoValue(ZuvoListValue{1, "a"}).kind(), ZuvoValue::Kind::List);
  EXPECT_EQ(ZuvoValue(ZuvoMapValue{{"k", 1}}).kind(), ZuvoValue::Kind::Map);
  EXPECT_EQ(ZuvoValue(ContainerID::root("r", ContainerType::Text)).kind(),
            ZuvoValue::Kind::Container);
}

TEST(ZuvoValueTest, EqualityRules) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  ZuvoValue nan_value(nan);
  // Doubles follow IEEE rules even when both sides are the same object, and 0.0 equals -0.0 below.
  EXPECT_FALSE(nan_value == nan_value);
  EXPECT_EQ(ZuvoValue(0.0), ZuvoValue(-0.0));
  EXPECT_NE(ZuvoValue(1), ZuvoValue(1.0));  // variants must match
  EXPECT_NE(ZuvoValue("1"), ZuvoValue::binary({'1'}));
  EXPECT_EQ(ZuvoValue(ZuvoListValue{1, ZuvoMapValue{{"a", "b"}}}),
            ZuvoValue(ZuvoListValue{1, ZuvoMapValue{{"a", "b"}}}));
  EXPECT_NE(ZuvoValue(ZuvoMapValue{{"a", 1}}), ZuvoValue(ZuvoMapValue{{"a", 2}}));
  EXPECT_EQ(ZuvoValue(ContainerID::normal(1, 2, ContainerType::List)),
            ZuvoValue(ContainerID::normal(1, 2, ContainerType::List)));
  EXPECT_NE(ZuvoValue(ContainerID::normal(1, 2, ContainerType::List)),
            ZuvoValue(ContainerID::normal(1, 2, ContainerType::Map)));
  // A list holding NaN differs from an equal-looking copy but equals itself when shared.
  ZuvoValue list(ZuvoListValue{nan});
  ZuvoValue shared = list;
  // Both values point to one payload, which counts as equal without looking at the elements; the
  // separate list below is compared by element, and NaN fails.
  EXPECT_EQ(list, shared);
  EXPECT_NE(list, ZuvoValue(ZuvoListValue{nan}));
}

TEST(ZuvoValueTest, PayloadsAreSharedAndCopiedOnWrite) {
  ZuvoValue a(ZuvoListValue{1, 2});
  ZuvoValue b = a;
  EXPECT_EQ(a.as_list(), b.as_list());  // one payload
  // The payload is shared at this point, so asking for write access gives b its own copy and
  // leaves a with two elements.
  b.list_mut()->push_back(3);
  EXPECT_EQ(a.as_list()->size(), 2u);
  EXPECT_EQ(b.as_list()->size(), 3u);
  ZuvoListValue* before = b.list_mut();
  EXPECT_EQ(b.list_mut(), before);  // sole owner writes in place
  // Asking for the wrong variant gives null, not a conversion.
  EXPECT_EQ(a.map_mut(), nullptr);
}

TEST(ZuvoValueTest, GetByKey) {
  ZuvoValue map(ZuvoMapValue{{"title", "Notes"}});
  ASSERT_NE(map.get_by_key("title"), nullptr);
  EXPECT_EQ(*map.get_by_key("title"), ZuvoValue("Notes"));
  EXPECT_EQ(map.get_by_key("missing"), nullptr);
  // A lookup on something other than a map gives null, the same answer as a missing key.
  EXPECT_EQ(ZuvoValue("title").get_by_key("title"), nullptr);
}

TEST(ZuvoValueTest, JsonRendering) {
  using nlohmann::json;
  struct Case {
    ZuvoValue value;
    const char* json;
  };
  // JSON has no NaN or infinity, so these become null. Binary turns into an array of numbers, and
  // a container id into a string prefixed with "container:". Map keys come out in byte order
  // whatever the insertion order: "B", "a", "b", then the two-byte key.
  std::vector<Case> cases = {
      {ZuvoValue(), "null"},
      {ZuvoValue(false), "false"},
      {ZuvoValue(1.5), "1.5"},
      {ZuvoValue(std::numeric_limits<double>::quiet_NaN()), "null"},
      {ZuvoValue(std::numeric_limits<double>::infinity()), "null"},
      {ZuvoValue(-std::numeric_limits<double>::infinity()), "null"},
      {ZuvoValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {ZuvoValue::binary({0, 255}), "[0,255]"},
      {ZuvoValue("a\"b"), R"("a\"b")"},
      {ZuvoValue(ZuvoListValue{1, "x", ZuvoValue()}), R"([1,"x",null])"},
      {ZuvoValue(ZuvoMapValue{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}}),
       "{\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa9\":4}"},
      {ZuvoValue(ContainerID::root("pages", ContainerType::Map)),
       R"("container:cid:root-pages:Map")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.to_json_value().dump(), c.json) << c.value;
  }
}

}  // namespace
}  // namespace zuvo
