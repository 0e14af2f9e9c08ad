// A pass over a buffer fed to a step a slice at a time, beside the caller or by it.
#include "zuvo/common/idle_pass.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zuvo {
namespace {

TEST(IdlePass, FeedsEveryByteOnceInOrder) {
  // Below and above the size from which a thread helps; finished at once, later or by going.
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{5} << 20}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
    for (int how = 0; how < 3; ++how) {
      std::vector<std::uint8_t> seen;
      std::size_t calls = 0;
      {
        IdlePass pass(bytes, [&](std::span<const std::uint8_t> slice) {
          EXPECT_FALSE(slice.empty());
          seen.insert(seen.end(), slice.begin(), slice.end());
          ++calls;
        });
        if (how == 0) pass.finish();
        if (how == 1) {
          std::vector<std::uint8_t> busy(1 << 20, 1);  // the caller's own work meanwhile
          for (int round = 0; round < 20; ++round)
            for (auto& b : busy) b = static_cast<std::uint8_t>(b * 3 + 1);
          pass.finish();
          pass.finish();  // finishing again changes nothing
        }
      }
      EXPECT_EQ(seen, bytes) << size << " " << how;
      if (size > 0) EXPECT_GT(calls, 0u);
    }
  }
}

}  // namespace
}  // namespace zuvo
