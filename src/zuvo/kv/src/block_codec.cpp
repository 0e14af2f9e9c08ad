#include "block_codec.h"

#include <lz4frame.h>
#include <xxhash.h>

#include <algorithm>
#include <memory>

#include "kv_errors.h"

namespace zuvo::kv {

std::uint32_t checksum(ByteView data) { return XXH32(data.data(), data.size(), kChecksumSeed); }

namespace {

LZ4F_blockSizeID_t block_size_for(std::size_t payload_len) {
  if (payload_len <= std::size_t{64} * 1024) return LZ4F_max64KB;
  if (payload_len <= std::size_t{256} * 1024) return LZ4F_max256KB;
  return LZ4F_max4MB;
}

struct CctxDeleter {
  void operator()(LZ4F_cctx* c) const { LZ4F_freeCompressionContext(c); }
};
struct DctxDeleter {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};

}  // namespace

Bytes lz4_frame_compress(ByteView payload) {
  // The one-shot frame call would shrink the block size to fit the content; the frame API with
  // explicit preferences writes exactly the settings asked for.
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = block_size_for(payload.size());
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.frameType = LZ4F_frame;
  prefs.frameInfo.contentSize = 0;
  prefs.frameInfo.dictID = 0;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.compressionLevel = 0;
  // Compress as data arrives: same frame, and the output bound no longer reserves a whole
  // buffered block.
  prefs.autoFlush = 1;

  // One context per thread: creating one allocates its working buffers, which would otherwise
  // dominate the cost of a small block.
  thread_local std::unique_ptr<LZ4F_cctx, CctxDeleter> ctx;
  if (!ctx) {
    LZ4F_cctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&raw, LZ4F_VERSION))) return {};
    ctx.reset(raw);
  }

  Bytes out(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(payload.size(), &prefs));
  std::size_t pos = 0;
  std::size_t r = LZ4F_compressBegin(ctx.get(), out.data(), out.size(), &prefs);
  if (LZ4F_isError(r)) return {};
  pos += r;
  r = LZ4F_compressUpdate(ctx.get(), out.data() + pos, out.size() - pos, payload.data(),
                          payload.size(), nullptr);
  if (LZ4F_isError(r)) return {};
  pos += r;
  r = LZ4F_compressEnd(ctx.get(), out.data() + pos, out.size() - pos, nullptr);
  if (LZ4F_isError(r)) return {};
  pos += r;
  out.resize(pos);
  return out;
}

Result<Bytes, ZuvoError> lz4_frame_decompress(ByteView frame) {
  thread_local std::unique_ptr<LZ4F_dctx, DctxDeleter> ctx;
  if (!ctx) {
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
      return kv_decode_error("cannot create LZ4 decompression context");
    }
    ctx.reset(raw);
  }
  // A previous frame may have stopped half way (damaged input).
  LZ4F_resetDecompressionContext(ctx.get());

  // The output grows with what the frame really yields, never from a size the input claims.
  // Blocks are a few KiB, so start near a plausible ratio rather than zeroing a large buffer
  // for each one.
  const std::size_t kChunk =
      std::clamp<std::size_t>(frame.size() * 4, std::size_t{4} * 1024, std::size_t{64} * 1024);
  Bytes out;
  std::size_t out_pos = 0;
  std::size_t in_pos = 0;
  std::size_t hint = 1;
  while (true) {
    if (out.size() - out_pos < kChunk) out.resize(std::max(out.size() * 2, out_pos + kChunk));
    std::size_t dst_len = out.size() - out_pos;
    std::size_t src_len = frame.size() - in_pos;
    hint = LZ4F_decompress(ctx.get(), out.data() + out_pos, &dst_len, frame.data() + in_pos,
                           &src_len, nullptr);
    if (LZ4F_isError(hint)) return kv_decode_error(LZ4F_getErrorName(hint));
    in_pos += src_len;
    out_pos += dst_len;
    if (src_len == 0 && dst_len == 0 && in_pos < frame.size()) {
      return kv_decode_error("LZ4 decompressor made no progress");
    }
    if (in_pos == frame.size()) {
      if (hint == 0) break;  // the last frame ended exactly at the end of the input
      if (dst_len == 0 && src_len == 0) return kv_decode_error("LZ4 frame is incomplete");
    }
  }
  out.resize(out_pos);
  if (out.capacity() > 2 * out.size() + 4096) out.shrink_to_fit();
  return out;
}

}  // namespace zuvo::kv
