/*
 * Pins how container types and ids look in bytes, in text and in debug output. Most tests build
 * ids, compare the encoded form with a literal, then decode it and expect the starting id back.
 * Malformed bytes and text must give a failed result, and random bytes cover inputs that no
 * fixture lists. Equality and hashing get their own test, since the round trips rely on comparison
 * seeing each field.
 */
#include "zuvo/common/container_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

#include "zuvo/common/value.h"

namespace zuvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ContainerTypeTest, CodesNamesAndUnknownKinds) {
  struct Case {
    ContainerType type;
    std::uint8_t code;
    const char* name;
  };
  // Each row is checked in both directions: code and name must lead back to the same type. The
  // rows for 6 and 127 show that a code without a named kind keeps its number in the name, so it
  // can still be parsed.
  for (const Case& c : std::vector<Case>{{ContainerType::Map, 0, "Map"},
                                         {ContainerType::List, 1, "List"},
                                         {ContainerType::Text, 2, "Text"},
                                         {ContainerType::Tree, 3, "Tree"},
                                         {ContainerType::MovableList, 4, "MovableList"},
                                         {ContainerType::Counter, 5, "Counter"},
                                         {ContainerType::from_code(6), 6, "Unknown(6)"},
                                         {ContainerType::from_code(127), 127, "Unknown(127)"}}) {
    EXPECT_EQ(c.type.code(), c.code);
    EXPECT_EQ(c.type.name(), c.name);
    EXPECT_EQ(ContainerType::from_name(c.name), c.type);
    EXPECT_EQ(ContainerType::try_from_code(c.code), c.type);
  }
  EXPECT_EQ(ContainerType::from_code(9).kind(), ContainerKind::Unknown);
  // A code has seven bits, because the top bit of the first encoded byte marks a root id: a root
  // Map starts with 0x80 | 0.
  EXPECT_FALSE(ContainerType::try_from_code(0x80).has_value());
  // Code 3 is already spelled "Tree"; accepting this form too would give one type two names.
  EXPECT_FALSE(ContainerType::from_name("Unknown(3)").has_value());  // a known code
  EXPECT_FALSE(ContainerType::from_name("map").has_value());

  EXPECT_EQ(ContainerType::Map.default_value(), ZuvoValue(ZuvoMapValue{}));
  EXPECT_EQ(ContainerType::Text.default_value(), ZuvoValue(""));
  EXPECT_EQ(ContainerType::Tree.default_value(), ZuvoValue(ZuvoListValue{}));
  EXPECT_EQ(ContainerType::Counter.default_value(), ZuvoValue(0.0));
}

TEST(ContainerIdTest, ByteFixtures) {
  auto normal = ContainerID::normal(1, 2, ContainerType::Text);
  // The normal form has 13 bytes: one for the type, eight for the peer and four for the counter,
  // both little-endian.
  EXPECT_EQ(normal.to_bytes(), (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}));

  auto pages = ContainerID::root("pages", ContainerType::Map);
  // The root form is 0x80 | type code, the name's length, then its bytes without a terminator.
  EXPECT_EQ(pages.to_bytes(), (Bytes{0x80, 0x05, 'p', 'a', 'g', 'e', 's'}));

  auto long_root = ContainerID::root(std::string(200, 'x'), ContainerType::List);
  Bytes long_bytes = long_root.to_bytes();
  // The length is a varint with seven bits per byte. 200 leaves 0x48 in the low bits, which
  // becomes 0xC8 with the continuation bit, then 0x01, so the total is 1 + 2 + 200.
  ASSERT_EQ(long_bytes.size(), 203u);
  EXPECT_EQ(long_bytes[0], 0x81);
  EXPECT_EQ(long_bytes[1], 0xC8);
  EXPECT_EQ(long_bytes[2], 0x01);

  auto negative = ContainerID::normal(0x0102030405060708ULL, -1, ContainerType::Map);
  // Eight different peer bytes expose a wrong byte order, and the counter -1 is stored in two's
  // complement.
  EXPECT_EQ(negative.to_bytes(), (Bytes{0x00, 8, 7, 6, 5, 4, 3, 2, 1, 0xff, 0xff, 0xff, 0xff}));

  for (const ContainerID& id : {normal, pages, long_root, negative}) {
    auto back = ContainerID::from_bytes(id.to_bytes());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, id);
  }
}

TEST(ContainerIdTest, DecodesUnknownKindsAndIgnoresTrailingBytes) {
  // 0x86 is the root bit plus code 6.
  auto unknown = ContainerID::from_bytes(Bytes{0x86, 0x01, 'a'});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->is_root());
  EXPECT_EQ(unknown->container_type().kind(), ContainerKind::Unknown);
  EXPECT_EQ(unknown->container_type().code(), 6);
  EXPECT_EQ(unknown->to_string(), "cid:root-a:Unknown(6)");
  // The unknown code survives re-encoding.
  EXPECT_EQ(unknown->to_bytes(), (Bytes{0x86, 0x01, 'a'}));

  // Decoding stops after the one name byte that the length announces, so an id can be read from
  // the front of a longer buffer.
  auto with_tail = ContainerID::from_bytes(Bytes{0x80, 0x01, 'a', 0xff, 0xff});
  ASSERT_TRUE(with_tail);
  EXPECT_EQ(*with_tail, ContainerID::root("a", ContainerType::Map));
}

TEST(ContainerIdTest, RejectsMalformedBytes) {
  // In the last two rows nine length bytes already supply 63 bits, which leaves room for a single
  // bit in the tenth. 0x7f carries more than that, and 0x81 asks for an eleventh byte.
  std::vector<Bytes> bad = {
      {},                                       // nothing
      {0x02, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0},  // normal form one byte short
      {0x80},                                   // root without length
      {0x80, 0x85},                             // truncated length
      {0x80, 0x03, 'a', 'b'},                   // name longer than the bytes left
      {0x80, 0x02, 0xc3, 0x28},                 // invalid UTF-8
      {0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // length overflow
      {0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00},
  };
  for (const Bytes& b : bad) {
    auto r = ContainerID::from_bytes(b);
    ASSERT_FALSE(r) << ::testing::PrintToString(b);
    EXPECT_EQ(r.error().kind(), ZuvoError::Kind::DecodeError);
  }
}

TEST(ContainerIdTest, RandomBytesDecodeOrFail) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(99);
  for (int round = 0; round < 5000; ++round) {
    Bytes bytes(rng() % 20);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    if (!bytes.empty() && round % 2 == 0) bytes[0] |= 0x80;  // favour the root form
    auto r = ContainerID::from_bytes(bytes);
    if (r) {
      // Whatever decodes re-encodes to a prefix of the input.
      Bytes again = r->to_bytes();
      // This must stop the test before the comparison below, which reads again.size() bytes from
      // the input.
      ASSERT_LE(again.size(), bytes.size());
      EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin()));
    }
  }
}

TEST(ContainerIdTest, TextAndDebugForms) {
  auto root = ContainerID::root("pages", ContainerType::Map);
  // The peer comes first in the call but second in the text: counter 12 of peer 7 is written 12@7.
  auto normal = ContainerID::normal(7, 12, ContainerType::Text);
  EXPECT_EQ(root.to_string(), "cid:root-pages:Map");
  EXPECT_EQ(normal.to_string(), "cid:12@7:Text");
  EXPECT_EQ(root.debug_string(), "Root(\"pages\" Map)");
  EXPECT_EQ(normal.debug_string(), "Normal(Text 12@7)");
  EXPECT_EQ(ContainerID::root("a\"b", ContainerType::List).debug_string(), "Root(\"a\\\"b\" List)");

  // The name "a:b" contains the separator itself, so the type has to be taken from the last colon.
  // An empty name, an unknown type and a negative counter must survive as well.
  for (const ContainerID& id : {root, normal, ContainerID::root("a:b", ContainerType::Text),
                                ContainerID::root("", ContainerType::from_code(42)),
                                ContainerID::normal(kPeerIdMax, -5, ContainerType::Counter)}) {
    auto back = ContainerID::from_string(id.to_string());
    ASSERT_TRUE(back) << id;
    EXPECT_EQ(*back, id);
  }
  for (const char* bad : {"", "cid:", "root-a:Map", "cid:root-a", "cid:1@2:Nope", "cid:x@2:Map"}) {
    EXPECT_FALSE(ContainerID::from_string(bad)) << bad;
  }
}

TEST(ContainerIdTest, EqualityAndHashingCoverEveryField) {
  // Neighbouring entries differ in just a name, type, counter or peer, so an equality that skipped
  // one of these would shrink the set below seven.
  std::vector<ContainerID> distinct = {
      ContainerID::root("a", ContainerType::Map),     ContainerID::root("a", ContainerType::List),
      ContainerID::root("b", ContainerType::Map),     ContainerID::normal(1, 2, ContainerType::Map),
      ContainerID::normal(1, 2, ContainerType::List), ContainerID::normal(1, 3, ContainerType::Map),
      ContainerID::normal(2, 2, ContainerType::Map),
  };
  std::unordered_set<ContainerID> set(distinct.begin(), distinct.end());
  EXPECT_EQ(set.size(), distinct.size());
  for (const ContainerID& id : distinct) {
    EXPECT_EQ(set.count(id), 1u);
    EXPECT_EQ(id <=> id, std::strong_ordering::equal);
  }
  EXPECT_TRUE(ContainerID::is_valid_root_name("pages"));
  EXPECT_FALSE(ContainerID::is_valid_root_name("a/b"));
  // The explicit length keeps the NUL and the "b" after it; a plain C string would end at "a" and
  // be a valid name.
  EXPECT_FALSE(ContainerID::is_valid_root_name(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace zuvo
