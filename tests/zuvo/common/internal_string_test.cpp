/*
 * Tests a string handle of eight bytes that keeps short text inside itself and shares longer text
 * through a counted table. The checks cover the switch between both forms, the life of shared
 * entries, ordering by bytes, and use from several threads. Entry counts are compared with a
 * starting value, because the table outlives a single test.
 */
#include "zuvo/common/internal_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zuvo {
namespace {

TEST(InternalStringTest, InlineUpToSevenBytesAndInternedAbove) {
  static_assert(sizeof(InternalString) == 8);
  EXPECT_TRUE(InternalString("").is_inline());
  EXPECT_TRUE(InternalString("1234567").is_inline());
  EXPECT_FALSE(InternalString("12345678").is_inline());

  // The lengths sit on both sides of the limit of seven bytes. The embedded NUL needs an explicit
  // length, and the last text is two characters but six bytes.
  for (std::string text :
       {std::string(), std::string("a"), std::string("1234567"), std::string("12345678"),
        std::string(300, 'z'), std::string("a\0b", 3), std::string("\xe4\xb8\xad\xe6\x96\x87")}) {
    InternalString s(text);
    EXPECT_EQ(s.view(), text);
    EXPECT_EQ(s.size(), text.size());
    // Matching the hash of the plain text means inline and interned strings hash by content, not
    // by address.
    EXPECT_EQ(s.hash(), std::hash<std::string_view>{}(text));
    InternalString copy = s;
    EXPECT_EQ(copy, s);
    InternalString moved = std::move(copy);
    EXPECT_EQ(moved, s);
    EXPECT_TRUE(copy.empty());  // NOLINT: moved-from is the empty string
  }
}

TEST(InternalStringTest, EqualLongStringsShareOneEntryUntilTheLastIsGone) {
  std::size_t before = InternalString::interned_count();
  {
    InternalString a(std::string("a-fairly-long-key"));
    InternalString b(std::string("a-fairly-long-key"));
    InternalString c(std::string("another-long-key"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Equal addresses prove that both handles read one stored copy, so three handles add only two
    // entries.
    EXPECT_EQ(a.view().data(), b.view().data());
    EXPECT_EQ(InternalString::interned_count(), before + 2);
  }
  EXPECT_EQ(InternalString::interned_count(), before);
}

TEST(InternalStringTest, OrdersByBytesLikeTheText) {
  std::vector<std::string> texts = {"b",        "a",       "ab",       "", "zzzzzzzzzz",
                                    "abcdefgh", "abcdefg", "\xc3\xa9", "Z"};
  std::vector<InternalString> keys(texts.begin(), texts.end());
  // std::string compares bytes as unsigned, so "\xc3\xa9" sorts after "zzzzzzzzzz" and "Z" before
  // "a".
  std::sort(texts.begin(), texts.end());
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(keys[i].view(), texts[i]);
  EXPECT_EQ(InternalString("bold").debug_string(), "InternalString(\"bold\")");
  EXPECT_EQ(InternalString("a\"\n").debug_string(), "InternalString(\"a\\\"\\n\")");
}

// Interning and releasing the same keys from several threads must keep one live entry per text
// and free every entry at the end (the sanitizer build checks the memory side).
TEST(InternalStringTest, ConcurrentInterningAndRelease) {
  std::size_t before = InternalString::interned_count();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 2000; ++round) {
        // Seven keys shifted by thread number make the threads meet on the same texts while
        // entries are being created and released.
        std::string text = "shared-key-" + std::to_string((round + t) % 7);
        InternalString a(text);
        InternalString b(text);
        ASSERT_EQ(a, b);
        ASSERT_EQ(a.view(), text);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(InternalString::interned_count(), before);
}

}  // namespace
}  // namespace zuvo
