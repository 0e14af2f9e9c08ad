// The sync envelope's bytes, both ways, and what a reader refuses.

#include "kelmo/core/sync_envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmo {
namespace {

// Built from a string_view's own begin and end, so a NUL inside the text is copied like any other
// byte.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Builds an envelope by hand: magic, a four-byte big-endian length, then `rest`. The length is not
// checked against `rest`, so a case can declare more or fewer bytes than follow.
std::vector<std::uint8_t> envelope_with_length(std::uint32_t length, std::string_view rest) {
  std::vector<std::uint8_t> out = bytes(kSyncEnvelopeMagic);
  // The cast keeps the low eight bits of each shift, so 1048577 (0x00100001) goes out as 00 10 00
  // 01.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(SyncEnvelope, EncodesMagicLengthTextAndPayload) {
  auto empty = encode_sync_envelope({});
  ASSERT_TRUE(empty.has_value());
  // The explicit 14 is needed because a view made from the bare literal would stop at its first
  // NUL. It covers 8 bytes of magic, 4 of length and 2 of JSON.
  EXPECT_EQ(*empty, bytes(std::string_view("KELMOV2\0\0\0\0\x02{}", 14)));

  // The second peer is the largest unsigned 64-bit value. The expected text lists 7 before it,
  // which is numeric order; sorted as strings, "18446744073709551615" would come first.
  SyncEnvelope full{{0xAA, 0x00, 0xBB}, zuvo::VersionVector{{7, 3}, {18446744073709551615ull, 1}}};
  auto encoded = encode_sync_envelope(full);
  ASSERT_TRUE(encoded.has_value());
  const std::string text = R"({"7":3,"18446744073709551615":1})";
  std::vector<std::uint8_t> expected = envelope_with_length(text.size(), text);
  // The payload has no length field of its own: it is whatever follows the JSON, so the zero byte
  // inside it must survive.
  expected.insert(expected.end(), {0xAA, 0x00, 0xBB});
  EXPECT_EQ(*encoded, expected);

  auto decoded = decode_sync_envelope(*encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->version_vector, full.version_vector);
  EXPECT_EQ(decoded->payload, full.payload);
}

TEST(SyncEnvelope, ReadsVersionVectorsWithWhitespaceInAnyKeyOrder) {
  // The declared length counts the outer white space too, which is why nothing is left over as
  // payload. The counter -1 shows that negative values are read.
  const std::string text = " {\n \"9\" : 2 ,\t\"3\":-1 }\n";
  auto decoded = decode_sync_envelope(envelope_with_length(text.size(), text));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->version_vector, (zuvo::VersionVector{{3, -1}, {9, 2}}));
  EXPECT_TRUE(decoded->payload.empty());
}

TEST(SyncEnvelope, RefusesMalformedEnvelopes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    KelmoErrorKind kind;
    const char* detail;  // nullptr: any
  };
  const std::vector<std::uint8_t> magic = bytes(kSyncEnvelopeMagic);
  std::vector<std::uint8_t> eleven = magic;
  // Eight bytes of magic plus three make eleven, one short of the twelve-byte header. The magic is
  // right, yet the reader reports it as missing.
  eleven.insert(eleven.end(), {0, 0, 0});
  std::vector<std::uint8_t> wrong_magic = envelope_with_length(2, "{}");
  wrong_magic[6] = '1';
  // One byte over 1 MiB, and really present, so the size limit is what refuses it and not the end
  // of the input.
  std::string big(1048577, ' ');
  // The JSON reader sees just the declared bytes: "truncated JSON" declares 2, so it gets an open
  // brace and a quote, although the whole object follows. 2147483648 is one more than a signed
  // 32-bit counter can hold.
  const Case cases[] = {
      {"empty", {}, KelmoErrorKind::InvalidSyncEnvelope, "missing v2 magic"},
      {"eleven bytes", eleven, KelmoErrorKind::InvalidSyncEnvelope, "missing v2 magic"},
      {"other magic", wrong_magic, KelmoErrorKind::InvalidSyncEnvelope, "missing v2 magic"},
      {"length past the end", envelope_with_length(1, ""), KelmoErrorKind::InvalidSyncEnvelope,
       "invalid version-vector length"},
      {"length over 1 MiB", envelope_with_length(1048577, big),
       KelmoErrorKind::InvalidSyncEnvelope, "invalid version-vector length"},
      {"huge length", envelope_with_length(0xFFFFFFFF, "{}"),
       KelmoErrorKind::InvalidSyncEnvelope, "invalid version-vector length"},
      {"not JSON", envelope_with_length(3, "{x}"), KelmoErrorKind::Json, nullptr},
      {"truncated JSON", envelope_with_length(2, "{\"1\":2}"), KelmoErrorKind::Json, nullptr},
      {"array", envelope_with_length(2, "[]"), KelmoErrorKind::Json, nullptr},
      {"key not a peer", envelope_with_length(7, "{\"x\":1}"), KelmoErrorKind::Json, nullptr},
      {"negative peer", envelope_with_length(8, "{\"-1\":1}"), KelmoErrorKind::Json, nullptr},
      {"counter text", envelope_with_length(9, "{\"1\":\"2\"}"), KelmoErrorKind::Json, nullptr},
      {"counter too big", envelope_with_length(16, "{\"1\":2147483648}"), KelmoErrorKind::Json,
       nullptr},
  };
  for (const Case& c : cases) {
    auto decoded = decode_sync_envelope(c.input);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().kind(), c.kind) << c.name;
    if (c.detail) {
      EXPECT_EQ(decoded.error().text(), c.detail) << c.name;
    }
  }
}

TEST(SyncEnvelope, RefusesToWriteAVersionVectorOverOneMebibyte) {
  SyncEnvelope envelope;
  // Each entry takes about 30 characters.
  for (zuvo::PeerID peer = 0; peer < 40000; ++peer) {
    // Nineteen-digit peers and ten-digit counters make 33 characters an entry with quotes, colon
    // and comma, so 40000 entries come to about 1.32 million, past the limit of 1048576.
    envelope.version_vector.set_end(peer + 1'000'000'000'000'000'000ull, 1'000'000'000);
  }
  auto encoded = encode_sync_envelope(envelope);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().kind(), KelmoErrorKind::InvalidSyncEnvelope);
  EXPECT_EQ(encoded.error().text(), "version vector is too large");
}

TEST(SyncEnvelope, AcceptsAVersionVectorOfExactlyOneMebibyte) {
  std::string text = "{}";
  // JSON allows trailing white space, so spaces bring the text to the limit without changing the
  // empty object. The byte 1 added after it must come back as payload, which shows where the text
  // ended.
  text.resize(kMaxSyncVersionVectorBytes, ' ');
  auto decoded = decode_sync_envelope(envelope_with_length(text.size(), text + "\x01"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->payload, std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace kelmo
