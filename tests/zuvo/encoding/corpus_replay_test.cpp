// Replays the committed fuzz seed corpus through every decoder: no input may crash them, every
// refusal says the bytes do not decode, and a document whose import was refused is as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zuvo/encoding/change_block.h"
#include "zuvo/encoding/envelope.h"
#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/encoding/snapshot_load.h"
#include "zuvo/encoding/state_entry.h"
#include "zuvo/encoding/update_stream.h"
#include "test_util.h"

namespace zuvo {
namespace {

// A file that cannot be opened gives an empty vector, not an error, because the iterator over a
// failed stream is at its end at once.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// What a decoder may answer for bytes it cannot take.
template <typename R>
void expect_answer(const R& r, const char* decoder) {
  if (r) return;
  using Kind = ZuvoError::Kind;
  const ZuvoError& e = r.error();
  EXPECT_TRUE(e.is(Kind::DecodeError) || e.is(Kind::DecodeDataCorruptionError) ||
              e.is(Kind::DecodeChecksumMismatchError) ||
              e.is(Kind::IncompatibleFutureEncodingError) ||
              e.is(Kind::ImportUnsupportedEncodingMode))
      << decoder << ": " << e;
}

// A document an import was refused into holds what it held before.
void expect_unchanged(const ZuvoDoc& d, const VersionVector& vv, const ZuvoValue& value,
                      const char* what) {
  EXPECT_EQ(d.oplog_vv(), vv) << what;
  EXPECT_EQ(d.get_deep_value(), value) << what;
}

void run_all_decoders(ByteView data) {
  expect_answer(encoding::decode_block(data), "block");
  expect_answer(encoding::outline_block(data), "block outline");
  expect_answer(encoding::decode_block_header(data), "block header");
  expect_answer(from_snapshot(data), "snapshot");
  ZuvoDoc empty;
  const ZuvoValue nothing = empty.get_deep_value();
  if (auto r = import_doc(empty, data); !r) {
    expect_answer(r, "import into an empty document");
    expect_unchanged(empty, VersionVector(), nothing, "empty document");
  }
  ZuvoDoc busy;
  (void)busy.get_text("t").insert(0, "x");
  busy.commit();
  const VersionVector busy_vv = busy.oplog_vv();
  const ZuvoValue busy_value = busy.get_deep_value();
  if (auto r = import_doc(busy, data); !r) {
    expect_answer(r, "import into a document with history");
    expect_unchanged(busy, busy_vv, busy_value, "document with history");
  }
  // Past the checksum, straight into the bodies.
  auto h = encoding::parse_header_and_body(data, false);
  if (!h) return;
  if (auto u = encoding::decode_updates(h->body)) {
    ZuvoDoc d;
    expect_answer(encoding::import_block_changes(d, std::move(*u)), "update stream");
  } else {
    expect_answer(u, "update stream");
  }
  if (auto s = encoding::parse_snapshot_body(h->body)) {
    ZuvoDoc d;
    if (auto r = encoding::decode_snapshot_inner(d, *s); !r) {
      expect_answer(r, "snapshot body");
      expect_unchanged(d, VersionVector(), nothing, "document a snapshot failed to load into");
    }
    if (s->state) expect_answer(encoding::decode_state_table(ByteView(*s->state)), "state table");
  }
}

TEST(SeedCorpus, EveryDecoderSurvivesEverySeedAndItsTruncations) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZUVO_ENCODING_CORPUS_DIR)) {
    auto data = read_file(entry.path());
    run_all_decoders(data);
    // The step grows with the file, which keeps the work to at most 64 prefixes: a 640-byte seed
    // is cut at 0, 11, 22 and so on, 59 cuts. Seeds under 64 bytes are cut at each length,
    // starting with the empty input.
    for (size_t cut = 0; cut < data.size(); cut += 1 + data.size() / 64)
      run_all_decoders(ByteView(data).first(cut));
    ++n;
  }
  // Without this, an empty folder would pass. Four is the number of files DISABLED_WriteSeeds
  // writes.
  EXPECT_GE(n, 4u);
}

// Regenerates the seeds: run with --gtest_also_run_disabled_tests from the corpus folder.
TEST(SeedCorpus, DISABLED_WriteSeeds) {
  ZuvoDoc doc = testing::doc_with_peer(77);
  (void)doc.get_text("t").insert(0, "seed text");
  (void)doc.get_text("t").mark(0, 4, "bold", true);
  (void)doc.get_map("m").insert("k", ZuvoValue(ZuvoMapValue{{"a", ZuvoValue(1)}}));
  (void)doc.get_list("l").push("v");
  doc.commit();
  (void)doc.get_text("t").delete_(2, 3);
  doc.commit();
  auto write = [](const char* name, const std::vector<uint8_t>& b) {
    std::ofstream(std::filesystem::path(ZUVO_ENCODING_CORPUS_DIR) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  auto snap = testing::snapshot_of(doc);
  auto upd = testing::updates_of(doc);
  write("snapshot.bin", snap);
  write("updates.bin", upd);
  write("empty_snapshot.bin", testing::snapshot_of(ZuvoDoc()));
  // The first block of the stream, without its length.
  auto body = ByteView(upd).subspan(22);
  // The body starts at byte 22, after the header, and a block is preceded by its varint length, so
  // the length is read first and then that many bytes.
  ByteReader r(body);
  auto len = r.read_varint();
  auto block = r.read_bytes(*len);
  write("block.bin", std::vector<uint8_t>(block->begin(), block->end()));
}

}  // namespace
}  // namespace zuvo
