// libFuzzer entry for the sorted-table decoder.

#include <cstddef>
#include <cstdint>

#include "exercise_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zuvo::kv::fuzz::exercise_table({data, size});
  return 0;
}
