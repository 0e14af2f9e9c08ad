// The export envelope: header bytes, checksums, modes and their errors.
#include "zuvo/encoding/envelope.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include "test_util.h"

namespace zuvo {
namespace {

using encoding::encode_with;

// Builds an envelope with a mode the encoder would not write itself. The checksum is computed
// again after the mode is replaced, so a refusal is due to the mode and not to a mismatch.
std::vector<uint8_t> blob_with_mode(uint16_t mode, const std::vector<uint8_t>& body = {}) {
  auto b = encode_with(EncodeMode::FastUpdates, [&](Bytes& out) { write_bytes(out, body); });
  // The mode is stored high byte first: 0x0100 becomes 01 00.
  b[20] = static_cast<uint8_t>(mode >> 8);
  b[21] = static_cast<uint8_t>(mode);
  // The sum covers everything from the mode on, so it has to be taken after both mode bytes are
  // set. It is stored low byte first.
  uint32_t sum = XXH32(b.data() + 20, b.size() - 20, 0x4F56555A);
  for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(sum >> (8 * i));
  return b;
}

TEST(Envelope, EmptySnapshotHeaderAndChecksum) {
  ZuvoDoc doc;
  auto blob = testing::snapshot_of(doc);
  ASSERT_GE(blob.size(), 22u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "zuvo");
  for (int i = 4; i < 16; ++i) EXPECT_EQ(blob[i], 0) << i;
  EXPECT_EQ(blob[20], 0x00);
  EXPECT_EQ(blob[21], 0x03);
  // xxHash32 of bytes 20.. with the seed "ZUVO", little-endian at 16..19.
  uint32_t sum = XXH32(blob.data() + 20, blob.size() - 20, 0x4F56555A);
  // The cast matters for the top byte: without it, a value from 0x80 up would be shifted into the
  // sign bit of an int.
  EXPECT_EQ(blob[16] | (blob[17] << 8) | (blob[18] << 16) | (uint32_t(blob[19]) << 24), sum);

  ZuvoDoc other;
  auto st = import_doc(other, blob);
  ASSERT_TRUE(st) << st.error();
  auto loaded = from_snapshot(blob);
  ASSERT_TRUE(loaded) << loaded.error();
}

TEST(Envelope, ChecksumCoversModeAndBodyOnly) {
  ZuvoDoc src = testing::doc_with_peer(3);
  ASSERT_TRUE(src.get_text("t").insert(0, "abc"));
  src.commit();
  auto blob = testing::updates_of(src);
  // Starts behind the header, so each flipped bit lies in the body and must be caught by the
  // checksum.
  for (size_t i = 22; i < blob.size(); ++i) {
    auto bad = blob;
    bad[i] ^= 0x01;
    ZuvoDoc d;
    auto r = import_doc(d, bad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind(), ZuvoError::Kind::DecodeChecksumMismatchError) << i;
    // The refused import has left the document without any history.
    EXPECT_TRUE(d.oplog_vv().size() == 0);
  }
  // Bytes 4 to 15 lie outside the range the checksum covers, so changing them must not stop an
  // import.
  for (size_t i = 4; i < 16; ++i) {
    auto ok = blob;
    ok[i] ^= 0xFF;
    ZuvoDoc d;
    EXPECT_TRUE(import_doc(d, ok)) << i;
  }
  auto bad_mode = blob;
  bad_mode[21] = 0x07;  // checked before any checksum
  ZuvoDoc d;
  auto r = import_doc(d, bad_mode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ZuvoError::IncompatibleFutureEncodingError(7));
}

TEST(Envelope, HeaderErrors) {
  ZuvoDoc d;
  // One byte short of the 22-byte header. The magic is right, so the length is what gets refused.
  std::vector<uint8_t> short_blob(21, 0);
  std::copy_n("zuvo", 4, short_blob.begin());
  EXPECT_EQ(import_doc(d, short_blob).error(), ZuvoError::DecodeError("Invalid import data"));
  // Long enough this time, and wrong in the case of the last letter alone.
  std::vector<uint8_t> bad_magic(22, 0);
  std::copy_n("zuvO", 4, bad_magic.begin());
  bad_magic[21] = 4;
  EXPECT_EQ(import_doc(d, bad_magic).error(), ZuvoError::DecodeError("Invalid magic bytes"));

  auto v5 = import_doc(d, blob_with_mode(0x0005));
  EXPECT_EQ(v5.error(), ZuvoError::IncompatibleFutureEncodingError(5));
  EXPECT_NE(v5.error().message().find('5'), std::string::npos);
  // 256 lies in the high byte of the mode alone, so this fails if just the low byte is read.
  auto v256 = import_doc(d, blob_with_mode(0x0100));
  EXPECT_EQ(v256.error(), ZuvoError::IncompatibleFutureEncodingError(256));
  EXPECT_NE(v256.error().message().find("256"), std::string::npos);

  EXPECT_EQ(import_doc(d, blob_with_mode(0x00FF)).error(),
            ZuvoError::DecodeError("Invalid import mode `Auto` in encoded blob"));
  // Without checksum checking the Auto header parses.
  EXPECT_TRUE(encoding::parse_header_and_body(blob_with_mode(0x00FF), false));
}

TEST(Envelope, OutdatedModesAreCheckedWithMd5AndRefused) {
  // The MD5 function is checked by itself first, on the well-known digests of empty input and
  // "abc", because the blobs below are built with it.
  EXPECT_EQ(encoding::md5({}),
            (std::array<uint8_t, 16>{0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80,
                                     0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}));
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(encoding::md5(abc),
            (std::array<uint8_t, 16>{0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96,
                                     0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72}));
  for (uint8_t mode : {1, 2}) {
    std::vector<uint8_t> blob = {'z', 'u', 'v', 'o'};
    // Leaves bytes 4 to 19 zero, the 16 bytes where these modes keep their digest.
    blob.resize(20, 0);
    blob.insert(blob.end(), {0, mode, 9, 9, 9});
    auto digest = encoding::md5(ByteView(blob).subspan(20));
    ZuvoDoc d;
    // With the digest still zero the checksum is refused first; the mode is not reported yet.
    EXPECT_EQ(import_doc(d, blob).error().kind(), ZuvoError::Kind::DecodeChecksumMismatchError);
    // Now the digest matches, and the same blob is refused for its mode instead.
    std::copy(digest.begin(), digest.end(), blob.begin() + 4);
    EXPECT_EQ(import_doc(d, blob).error(), ZuvoError::ImportUnsupportedEncodingMode());
    auto loaded = from_snapshot(blob);
    ASSERT_FALSE(loaded);
    // import_doc gives one answer for both modes, while from_snapshot tells them apart: 2 is an
    // unsupported snapshot, 1 is not a snapshot at all.
    EXPECT_EQ(loaded.error(), mode == 2 ? ZuvoError::ImportUnsupportedEncodingMode()
                                        : ZuvoError::DecodeError("Invalid encode mode"));
  }
}

TEST(Envelope, FromSnapshotRejectsAnUpdateStream) {
  ZuvoDoc doc;
  ASSERT_TRUE(doc.get_map("m").insert("a", 1));
  doc.commit();
  // The blob is valid and would import; what from_snapshot refuses is its mode.
  auto r = from_snapshot(testing::updates_of(doc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ZuvoError::DecodeError("Invalid encode mode"));
}

// A snapshot's checksum is checked while it loads; whatever the load makes of damaged bytes, the
// answer is the checksum's, for small snapshots and for ones large enough to be checked beside
// the load.
TEST(Envelope, FromSnapshotReportsDamageAsAChecksumMismatch) {
  // 40 bytes, and 1500 * 1024 = 1536000 bytes for the large case.
  for (size_t text_size : {size_t{40}, size_t{1500} << 10}) {
    ZuvoDoc doc = testing::doc_with_peer(5);
    ASSERT_TRUE(doc.get_map("m").insert("k", "v"));
    std::string text(text_size, ' ');
    uint32_t seed = 7;  // letters that do not compress, so that the snapshot stays large
    // The generator wraps at 32 bits and starts from a fixed seed, so each run produces the same
    // text.
    for (char& c : text) c = static_cast<char>('a' + (seed = seed * 1103515245 + 12345) % 26);
    ASSERT_TRUE(doc.get_text("t").insert(0, text));
    doc.commit();
    const std::vector<uint8_t> blob = testing::snapshot_of(doc);
    // Confirms that the text did not shrink; otherwise the large case could fall back to the path
    // for small snapshots.
    ASSERT_GT(blob.size(), text_size) << "compressed";
    ASSERT_TRUE(from_snapshot(blob)) << text_size;
    // The first byte of the body, one shortly after it, the middle and the last byte, so that
    // damage meets the load early and late.
    for (size_t at : {size_t{22}, size_t{30}, blob.size() / 2, blob.size() - 1}) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0xFF}}) {
        auto bad = blob;
        bad[at] ^= flip;
        auto r = from_snapshot(bad);
        ASSERT_FALSE(r) << text_size << " " << at;
        EXPECT_EQ(r.error().kind(), ZuvoError::Kind::DecodeChecksumMismatchError)
            << text_size << " " << at << " " << r.error();
      }
    }
    auto cut = blob;
    // Bytes missing at the end must be reported in the same way as changed ones, not as a failed
    // read.
    cut.resize(blob.size() - 3);
    auto r = from_snapshot(cut);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ZuvoError::Kind::DecodeChecksumMismatchError);
  }
}

}  // namespace
}  // namespace zuvo
