// Import over real envelopes: repeated, out-of-order and overlapping deliveries, and failed
// imports that must leave the document exactly as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zuvo/encoding/change_block.h"
#include "zuvo/encoding/envelope.h"
#include "zuvo/encoding/update_stream.h"
#include "zuvo/oplog/op.h"
#include "test_util.h"
#include "zuvo/doc.h"

namespace zuvo {
namespace {

using testing::make_doc;
using testing::snapshot_of;
using testing::sync;
using testing::updates_of;
using Range = std::pair<Counter, Counter>;

// What an import may not change.
struct Observed {
  // Pending changes are not part of this, so a test has to release them later to show that they
  // survived.
  VersionVector vv;
  Frontiers frontiers;
  ZuvoValue value;
  std::vector<ZuvoText::Delta> delta;
  bool operator==(const Observed&) const = default;
};

void PrintTo(const Observed& o, std::ostream* os) {
  *os << "vv " << o.vv << ", frontiers " << o.frontiers << ", value " << o.value;
}

Observed observe(const ZuvoDoc& d) {
  return {d.oplog_vv(), d.oplog_frontiers(), d.get_deep_value(), d.get_text("t").to_delta()};
}

// An update-stream envelope around `body` with a valid checksum.
std::vector<uint8_t> seal_updates(const Bytes& body) {
  return encoding::encode_with(EncodeMode::FastUpdates,
                               [&](Bytes& out) { write_bytes(out, body); });
}

// Undoes seal_updates: what is left starts with a block's varint length. A test can alter this
// body and seal it again, so that the checksum matches and the error comes from decoding. The blob
// must be at least kHeaderSize long.
std::vector<uint8_t> body_of(const std::vector<uint8_t>& blob) {
  return std::vector<uint8_t>(blob.begin() + encoding::kHeaderSize, blob.end());
}

// Import is idempotent: the second one reports neither success nor pending ranges, and the
// observation stays equal. The cases with own history show that this does not depend on an empty
// target.
TEST(Exchange, SecondImportOfTheSameBytesChangesNothing) {
  ZuvoDoc a = make_doc(1);
  a.get_text("t").insert(0, "hello").value();
  a.get_text("t").mark(0, 2, "bold", true).value();
  a.get_list("l").insert_container(0, ZuvoMap()).value().insert("x", 1).value();
  a.commit();
  struct Case {
    const char* name;
    bool snapshot;
    bool own_history;
  };
  for (const Case& c : {Case{"updates into empty", false, false},
                        Case{"updates into non-empty", false, true},
                        Case{"snapshot into empty", true, false},
                        Case{"snapshot into non-empty", true, true}}) {
    SCOPED_TRACE(c.name);
    ZuvoDoc b = make_doc(2);
    if (c.own_history) {
      b.get_map("own").insert("k", "v").value();
      b.commit();
    }
    auto blob = c.snapshot ? snapshot_of(a) : updates_of(a);
    auto first = import_doc(b, blob);
    ASSERT_TRUE(first.has_value()) << first.error();
    // success maps a peer to a half-open counter range. It is left unchecked for a snapshot into
    // an empty document.
    if (!c.snapshot || c.own_history) {
      EXPECT_EQ(first->success.at(1), Range(0, a.oplog_vv().get(1)));
    }
    EXPECT_EQ(b.get_text("t").to_delta(), a.get_text("t").to_delta());
    Observed before = observe(b);
    auto second = import_doc(b, blob);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(second->success.empty());
    EXPECT_FALSE(second->pending.has_value());
    EXPECT_EQ(observe(b), before);
  }
}

TEST(Exchange, MissingHistoryWaitsUntilItArrives) {
  ZuvoDoc a = make_doc(1);
  auto map = a.get_map("m");
  for (int i = 0; i < 10; ++i) map.insert("k" + std::to_string(i), i).value();
  a.commit();
  auto early = updates_of(a);  // ops 0..9
  for (int i = 10; i < 20; ++i) map.insert("k" + std::to_string(i), i).value();
  a.commit();
  auto late = updates_of(a, VersionVector{{1, 10}});  // ops 10..19

  ZuvoDoc b = make_doc(2);
  auto held = import_doc(b, late);
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_TRUE(held->success.empty());
  ASSERT_TRUE(held->pending.has_value());
  // Nothing of the late part may show before 0..9 arrive: it is reported as pending 10 to 20, end
  // excluded, while vector, frontiers and map stay empty.
  EXPECT_EQ(*held->pending, (std::map<PeerID, Range>{{1, {10, 20}}}));
  EXPECT_EQ(b.oplog_vv().get(1), 0);
  EXPECT_TRUE(b.oplog_frontiers().empty());
  EXPECT_EQ(b.get_map("m").len(), 0u);

  auto released = import_doc(b, early);
  ASSERT_TRUE(released.has_value()) << released.error();
  // The blob carries only 0..9, yet the range runs to 20, because an import also applies the held
  // changes it unblocks and counts them in its own success.
  EXPECT_EQ(released->success, (std::map<PeerID, Range>{{1, {0, 20}}}));
  EXPECT_FALSE(released->pending.has_value());
  EXPECT_EQ(observe(b), observe(a));

  // A dependency on another peer's missing change holds a change back in the same way.
  ZuvoDoc c = make_doc(3), d = make_doc(4);
  auto from_a = updates_of(a);
  ASSERT_TRUE(import_doc(c, from_a));
  c.get_map("m").insert("k0", "by c").value();
  c.commit();
  // Exported against a's version, the blob holds just c's op, which depends on a's counter 19. d
  // has none of a's history, so peer 3's range 0 to 1 is held.
  auto held_c = import_doc(d, updates_of(c, a.oplog_vv()));
  ASSERT_TRUE(held_c.has_value());
  EXPECT_TRUE(held_c->success.empty());
  EXPECT_EQ(held_c->pending->at(3), Range(0, 1));
  EXPECT_TRUE(d.oplog_vv().empty() || d.oplog_vv().get(3) == 0);
  auto both = import_doc(d, from_a);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->success, (std::map<PeerID, Range>{{1, {0, 20}}, {3, {0, 1}}}));
  EXPECT_EQ(observe(d), observe(c));
}

TEST(Exchange, OverlappingChangesAddOnlyTheirUnknownTail) {
  ZuvoDoc a = make_doc(1);
  auto text = a.get_text("t");
  text.insert(0, "0123456789").value();
  a.commit();
  ZuvoDoc b = make_doc(2);
  sync(a, b);  // b knows 0..9
  text.insert(10, "abcde").value();
  a.commit();
  auto overlap = updates_of(a, VersionVector{{1, 5}});  // 5..14
  auto st = import_doc(b, overlap);
  ASSERT_TRUE(st.has_value()) << st.error();
  // Of 5..14, b already has 5..9, so the change is cut at 10 and only 10 to 15, end excluded, is
  // new. Applying the known part again would duplicate text.
  EXPECT_EQ(st->success, (std::map<PeerID, Range>{{1, {10, 15}}}));
  EXPECT_EQ(b.get_text("t").to_string(), "0123456789abcde");
  EXPECT_EQ(observe(b), observe(a));
}

// Every failure, from the envelope to a change that does not fit the state, keeps history,
// pending changes and state as they were; the good bytes still import afterwards.
TEST(Exchange, FailedImportLeavesTheDocumentAsItWas) {
  ZuvoDoc a = make_doc(1);
  a.get_list("l").push(1).value();
  // Counter 0 is the list push and 1 to 9 are the map inserts, so part1 ends with a map insert;
  // one case below rewrites that op.
  for (int i = 1; i < 10; ++i) a.get_map("m").insert("k" + std::to_string(i), i).value();
  a.commit();
  auto part1 = updates_of(a);  // 0..9
  a.get_text("t").insert(0, "later").value();
  a.commit();
  auto part2 = updates_of(a, VersionVector{{1, 10}});
  ContainerID list_id = a.get_list("l").id().value();

  using Damage = std::function<std::vector<uint8_t>()>;
  struct Case {
    const char* name;
    Damage blob;
    std::optional<ZuvoError::Kind> kind;  // checked when set
  };
  const Bytes body = body_of(part1);
  std::vector<Case> cases = {
      {"shorter than a header", [&] { return std::vector<uint8_t>(part1.begin(), part1.begin() + 21); },
       ZuvoError::Kind::DecodeError},
      {"flipped body byte",
       [&] {
         auto b = part1;
         b[b.size() / 2] ^= 0x40;
         return b;
       },
       ZuvoError::Kind::DecodeChecksumMismatchError},
      {"block length beyond the end",
       [&] {
         Bytes out;
         // The new length exceeds the bytes that follow by 101: a body of 120 bytes would declare
         // 220 and supply 119, as its first byte is dropped.
         write_varint(out, body.size() + 100);
         write_bytes(out, ByteView(body).subspan(1));
         return seal_updates(out);
       },
       std::nullopt},
      {"truncated block",
       [&] {
         ByteReader r(body);
         uint64_t len = r.read_varint().value();
         Bytes out;
         // Prefix and data are halved together, so the framing is consistent and the error shows
         // only when the block itself is decoded.
         write_varint(out, len / 2);
         write_bytes(out, r.read_bytes(len / 2).value());
         return seal_updates(out);
       },
       std::nullopt},
      {"good block then a garbage block",
       [&] {
         // The first block is valid by itself. Applying it before the second has been decoded
         // would add 0..9 to the document and release the held part.
         Bytes out = body;
         write_varint(out, 8);
         write_bytes(out, Bytes(8, 0xFF));
         return seal_updates(out);
       },
       std::nullopt},
      {"snapshot with a truncated op-log section",
       [&] {
         return encoding::encode_with(EncodeMode::FastSnapshot, [&](Bytes& out) {
           write_bytes(out, Bytes{0x09, 0x00, 0x00, 0x00, 0x00});
         });
       },
       ZuvoError::Kind::DecodeError},
      {"list insertion beyond the list's end",
       [&] {
         // Well-formed bytes whose last op does not fit the state it meets.
         auto blocks = encoding::decode_updates(body).value();
         // A lambda that returns a value cannot use the ASSERT macros, so EXPECT is used here.
         EXPECT_EQ(blocks.size(), 1u);
         auto& blk = blocks[0];
         uint32_t list_idx = 0;
         // An op names its container by index into the block's own table, so the list's index has
         // to be looked up.
         while (list_idx < blk.containers.size() && !(blk.containers[list_idx] == list_id))
           ++list_idx;
         EXPECT_LT(list_idx, blk.containers.size());
         oplog::Op& last = blk.changes.back().ops.back();
         last.container = list_idx;
         // The k9 insert becomes a one-value list insert, which keeps the op's length of 1, at
         // position 7 of a list that holds one element. The ops before it fit, so the failure must
         // leave no trace of them either.
         last.content = oplog::ListInsert{{ZuvoValue(9)}, 7};
         Bytes out;
         Bytes block = encoding::encode_block(blk.changes, blk.containers);
         write_varint(out, block.size());
         write_bytes(out, block);
         return seal_updates(out);
       },
       ZuvoError::Kind::OutOfBound},
      {"a change that does not come after its dependency in Lamport order",
       [&] {
         // Made on exactly the history b has of its own (peer 2's "keep"), then given a
         // Lamport below that of the change it depends on: a saved history would not read back.
         ZuvoDoc same = make_doc(2);
         // Same peer, same text: these ops have the IDs of b's own "keep", so b has the dependency
         // and the change cannot just be held as pending.
         same.get_text("t").insert(0, "keep").value();
         same.commit();
         ZuvoDoc c = make_doc(3);
         EXPECT_TRUE(import_doc(c, updates_of(same)));
         c.get_text("t").insert(0, "x").value();
         c.commit();
         auto blocks = encoding::decode_updates(body_of(updates_of(c, same.oplog_vv()))).value();
         EXPECT_EQ(blocks.size(), 1u);
         auto& blk = blocks[0];
         EXPECT_EQ(blk.changes.front().deps, (std::vector<ID>{ID(2, 3)}));
         // "keep" takes Lamports 0 to 3, so a change that depends on ID(2, 3) needs at least 4; 1
         // breaks that order.
         blk.changes.front().lamport = 1;
         Bytes out;
         Bytes block = encoding::encode_block(blk.changes, blk.containers);
         write_varint(out, block.size());
         write_bytes(out, block);
         return seal_updates(out);
       },
       ZuvoError::Kind::DecodeDataCorruptionError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZuvoDoc b = make_doc(2);
    b.get_text("t").insert(0, "keep").value();
    b.commit();
    auto held = import_doc(b, part2);  // waits for 0..9
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(held->pending.has_value());
    Observed before = observe(b);

    auto r = import_doc(b, c.blob());
    ASSERT_FALSE(r.has_value());
    if (c.kind) {
      EXPECT_EQ(r.error().kind(), *c.kind) << r.error();
    }
    EXPECT_EQ(observe(b), before);

    // The held changes are still there: the good bytes release them.
    auto good = import_doc(b, part1);
    ASSERT_TRUE(good.has_value()) << good.error();
    // The end, 15, is reached only if part2 is still held: part1 gives 0..9 and the released part
    // 10..14.
    EXPECT_EQ(good->success.at(1), Range(0, a.oplog_vv().get(1)));
    EXPECT_FALSE(good->pending.has_value());
    // Map and list are compared but not the text: b's text also holds its own "keep", so it
    // differs from a's.
    EXPECT_EQ(b.get_map("m").get_deep_value(), a.get_map("m").get_deep_value());
    EXPECT_EQ(b.get_list("l").get_deep_value(), a.get_list("l").get_deep_value());
    EXPECT_EQ(b.oplog_vv().get(1), a.oplog_vv().get(1));
  }
}

// Both peers insert at position 4 of the same base text, and the result puts peer 1's "quick "
// before peer 2's "brown ". b also replaces the T that a marks bold by t, which still joins the
// bold run, so the delta has two parts: "the" and the rest.
TEST(Exchange, ConcurrentTextConverges) {
  ZuvoDoc a = make_doc(1), b = make_doc(2);
  a.get_text("t").insert(0, "The fox").value();
  a.commit();
  sync(a, b);
  a.get_text("t").insert(4, "quick ").value();
  a.get_text("t").mark(0, 3, "bold", true).value();
  b.get_text("t").insert(4, "brown ").value();
  b.get_text("t").delete_(0, 1).value();
  b.get_text("t").insert(0, "t").value();
  a.commit();
  b.commit();
  testing::sync_both(a, b);
  EXPECT_EQ(a.get_text("t").to_string(), "the quick brown fox");
  EXPECT_EQ(a.get_text("t").to_delta(), b.get_text("t").to_delta());
  ASSERT_EQ(a.get_text("t").to_delta().size(), 2u);
  EXPECT_EQ(a.get_text("t").to_delta()[0].insert, "the");
}

TEST(Text, PositionsInOtherUnits) {
  ZuvoDoc doc = make_doc(1);
  auto t = doc.get_text("t");
  t.insert(0, "a\xC3\xA9\xF0\x9F\x98\x80z").value();  // a é 😀 z
  // é fills bytes 1 and 2, so UTF-8 offset 2 is inside it; the emoji fills UTF-16 units 2 and 3,
  // so offset 3 falls between its surrogates. Such offsets are rejected, not rounded.
  EXPECT_EQ(t.insert_with_unit(2, "x", PosUnit::Utf8).error().kind(),
            ZuvoError::Kind::UTF8InUnicodeCodePoint);
  EXPECT_EQ(t.insert_with_unit(3, "x", PosUnit::Utf16).error().kind(),
            ZuvoError::Kind::UTF16InUnicodeCodePoint);
  t.insert_with_unit(3, "x", PosUnit::Utf8).value();  // after é
  // After the x, the emoji has units 3 and 4, so a deletion from 4 would cut it in half, while 3
  // with length 2 covers it whole.
  EXPECT_EQ(t.delete_with_unit(4, 1, PosUnit::Utf16).error().kind(),
            ZuvoError::Kind::UTF16InUnicodeCodePoint);
  t.delete_with_unit(3, 2, PosUnit::Utf16).value();  // the emoji
  EXPECT_EQ(t.to_string(), "a\xC3\xA9xz");
}

}  // namespace
}  // namespace zuvo
