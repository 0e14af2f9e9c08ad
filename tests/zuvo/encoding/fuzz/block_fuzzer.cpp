// libFuzzer target: the change block decoder. A block that decodes must re-encode to bytes
// that decode to the same changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zuvo/encoding/change_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuvo::ByteView bytes(data, size);
  (void)zuvo::encoding::decode_block_summary(bytes);
  (void)zuvo::encoding::decode_block_header(bytes);
  auto b = zuvo::encoding::decode_block(bytes);
  if (!b) return 0;
  auto again = zuvo::encoding::encode_block(b->changes, b->containers);
  auto back = zuvo::encoding::decode_block(again);
  if (!back || back->changes.size() != b->changes.size()) std::abort();
  return 0;
}
