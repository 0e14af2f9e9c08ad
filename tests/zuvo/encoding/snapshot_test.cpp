// Snapshot bodies: section layout, the op-log and state tables, state encodings, record forms,
// loading and merging.
#include <gtest/gtest.h>

#include <cstring>

#include "zuvo/encoding/envelope.h"
#include "zuvo/encoding/change_block.h"
#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/encoding/state_entry.h"
#include "zuvo/encoding/value_codec.h"
#include "test_util.h"
#include "zuvo/kv/mem_kv_store.h"

namespace zuvo {
namespace {

using testing::hex;

// Checks the snapshot format from both sides. In one direction small documents are edited,
// committed and snapshotted; the 22 bytes ahead of the body are skipped, the body is split into
// its op-log, state and shallow sections, and the tables are opened as key-value stores whose
// entries are compared with hand-worked bytes. In the other, hand-made bodies are wrapped in an
// envelope and imported, to pin the exact errors. The last tests merge a snapshot into a document
// that has its own edits, and fork one.
encoding::SnapshotSections sections_of(const std::vector<uint8_t>& blob) {
  auto s = encoding::parse_snapshot_body(ByteView(blob).subspan(22));
  EXPECT_TRUE(s) << s.error();
  return s ? *s : encoding::SnapshotSections{};
}

// Loads an exported table into a fresh store and scans it without bounds. Tests index the returned
// map with [], which adds an empty value for a missing key, so those that look up a computed key
// assert count() first.
std::map<Bytes, Bytes> table_entries(const Bytes& table) {
  kv::MemKvStore st;
  EXPECT_TRUE(st.import_all(ByteView(table)));
  std::map<Bytes, Bytes> out;
  auto it = st.scan(kv::Bound::unbounded(), kv::Bound::unbounded());
  while (true) {
    auto e = it.next();
    if (!e || !*e) break;
    out[(*e)->key] = (*e)->value;
  }
  return out;
}

// The terminating zero is left out, as table keys hold just the characters.
Bytes key_of(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(Snapshot, EmptyDocumentHasOnlyVersionEntriesAndAnEmptyStateTable) {
  ZuvoDoc doc;
  auto blob = testing::snapshot_of(doc);
  auto s = sections_of(blob);
  auto oplog = table_entries(s.oplog);
  // Both version entries are written even with no history; each is then a single zero count.
  ASSERT_EQ(oplog.size(), 2u);
  EXPECT_EQ(oplog[key_of("vv")], hex("00"));
  EXPECT_EQ(oplog[key_of("fr")], hex("00"));
  ASSERT_TRUE(s.state);
  EXPECT_TRUE(s.state->empty());
  EXPECT_TRUE(s.shallow.empty());
  // Body: L1, op-log, L2 = 0, L3 = 0.
  EXPECT_EQ(blob.size(), 22 + 4 + s.oplog.size() + 4 + 4);
}

TEST(Snapshot, OplogTableHoldsBlocksUnderTheirFirstId) {
  ZuvoDoc doc = testing::doc_with_peer(0x0A0B);
  ASSERT_TRUE(doc.get_map("m").insert("k", 1));
  doc.commit();
  auto oplog = table_entries(sections_of(testing::snapshot_of(doc)).oplog);
  ASSERT_EQ(oplog.size(), 3u);
  // The peer takes eight bytes, high byte first, followed by four for the counter of the block's
  // first op.
  Bytes key = hex("0000000000000A0B 00000000");
  ASSERT_TRUE(oplog.count(key));
  auto block = encoding::decode_block(ByteView(oplog[key]));
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(block->changes[0].id, ID(0x0A0B, 0));
  EXPECT_EQ(oplog[key_of("vv")], hex("01 8B 14 02"));  // peer 0x0A0B as varint, end 1 zigzag
  // The frontier names the last op itself, counter 0, while the version vector above stores the
  // end after it, 1, which zigzag turns into 02.
  EXPECT_EQ(oplog[key_of("fr")], hex("01 8B 14 00"));
}

TEST(Snapshot, RootMapEntryAndMapStateWithDeletedKey) {
  ZuvoDoc doc = testing::doc_with_peer(7);
  ZuvoMap pages = doc.get_map("pages");
  ASSERT_TRUE(pages.insert("a", "x"));
  ASSERT_TRUE(pages.insert("b", true));
  doc.commit();
  ASSERT_TRUE(pages.delete_("b"));
  doc.commit();
  auto state = table_entries(*sections_of(testing::snapshot_of(doc)).state);
  // A root's key is 0x80 plus the kind (Map is 0 here, Text 2), then the name's length and its
  // bytes.
  Bytes key = hex("80 05 7061676573");
  // The deleted key stays in the state with its own peer and Lamport. Unlike in op-log keys, the
  // peer is stored low byte first.
  ASSERT_TRUE(state.count(key));
  // kind Map, depth 1, no parent; live {a: "x"}; deleted [b]; one peer; a by L0, b by L2.
  EXPECT_EQ(state[key], hex("00 01 00  01 01 61 04 01 78  01 01 62  01 0700000000000000  00 00 00 02"));
}

TEST(Snapshot, TextStateOfOneRun) {
  ZuvoDoc doc = testing::doc_with_peer(9);
  ASSERT_TRUE(doc.get_text("t").insert(0, "hi"));
  doc.commit();
  auto state = table_entries(*sections_of(testing::snapshot_of(doc)).state);
  Bytes key = hex("82 01 74");
  ASSERT_TRUE(state.count(key));
  // kind Text, depth 1, no parent | "hi" | one peer | 3 parts, 4 columns: peer 0, counter 0,
  // Lamport - counter 0, len 2 | no keys | no marks.
  EXPECT_EQ(state[key], hex("02 01 00 02 6869 01 0900000000000000 03 04 02 0100 02 0100 02 0100 "
                            "02 0104 00 00"));
}

TEST(Snapshot, ListAndNestedContainersHaveParentsAndDepths) {
  ZuvoDoc doc = testing::doc_with_peer(5);
  // The child is filled through the returned handle, which refers to the map inside the list.
  auto child = doc.get_list("l").push_container(ZuvoMap());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->insert("n", 1.5));
  doc.commit();
  auto decoded = encoding::decode_state_table(ByteView(*sections_of(testing::snapshot_of(doc)).state));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), 2u);
  // Picks the child whichever way the table orders its two entries.
  const auto& m = (*decoded)[0].id.is_root() ? (*decoded)[1] : (*decoded)[0];
  // Depth counts from 1 at a root, so a direct child has 2.
  EXPECT_EQ(m.depth, 2u);
  ASSERT_TRUE(m.parent);
  EXPECT_EQ(*m.parent, ContainerID::root("l", ContainerType::List));
  EXPECT_EQ(m.value, ZuvoValue(ZuvoMapValue{{"n", ZuvoValue(1.5)}}));
}

// A record is a tag byte and its payload. Integers and counters are zigzag varints: -1 becomes 01
// and 3 becomes 06. Container types are numbered differently from the state table's kinds: here
// Text is 0 and Map 1.
TEST(Snapshot, RecordForms) {
  struct Case {
    ZuvoValue v;
    std::string bytes;
  } cases[] = {
      {ZuvoValue(), "00"},
      {ZuvoValue(true), "01 01"},
      {ZuvoValue(1.0), "02 000000000000F03F"},
      {ZuvoValue(-1), "03 01"},
      {ZuvoValue("é"), "04 02 C3A9"},
      {ZuvoValue(ZuvoListValue{ZuvoValue(1), ZuvoValue()}), "05 02 03 02 00"},
      {ZuvoValue(ZuvoMapValue{{"k", ZuvoValue(false)}}), "06 01 01 6B 01 00"},
      {ZuvoValue(ContainerID::root("ab", ContainerType::Text)), "07 00 02 6162 00"},
      {ZuvoValue(ContainerID::normal(5, 3, ContainerType::Map)), "07 01 05 06 01"},
      {ZuvoValue(ContainerID::normal(5, -1, ContainerType::Counter)), "07 01 05 01 05"},
      {ZuvoValue::binary({1, 2}), "08 02 0102"},
  };
  for (const Case& c : cases) {
    Bytes out;
    encoding::write_record_value(out, c.v);
    EXPECT_EQ(out, hex(c.bytes)) << c.v;
    // Braces are needed: with parentheses this would declare a function.
    ByteReader r{ByteView(out)};
    auto back = encoding::read_record_value(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
  // In order: an unknown tag, a bool that is neither 0 nor 1, a string claiming five bytes with
  // one present, a container id that is neither root nor normal, and a list claiming 4,294,967,295
  // items with none following.
  for (const char* bad : {"09", "01 02", "04 05 61", "07 02", "05 FFFFFFFF0F"}) {
    Bytes b = hex(bad);
    ByteReader r{ByteView(b)};
    EXPECT_FALSE(encoding::read_record_value(r)) << bad;
  }
}

TEST(Snapshot, SectionLengthErrorsLeaveTheTargetEmpty) {
  // Lengths are four bytes, low byte first. The bodies fail in turn at a cut-off first length, an
  // op-log of 5 with one byte left, a state of 9 with none, an absent third length, and a shallow
  // root of 2 with none.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"01 00", "decode_snapshot: unexpected end of snapshot bytes"},
      {"05 00 00 00 01", "decode_snapshot: invalid oplog bytes length"},
      {"00 00 00 00 09 00 00 00", "decode_snapshot: invalid state bytes length"},
      {"00 00 00 00 00 00 00 00", "decode_snapshot: unexpected end of snapshot bytes"},
      {"00 00 00 00 00 00 00 00 02 00 00 00", "decode_snapshot: invalid shallow root bytes length"},
  };
  for (const Case& c : cases) {
    auto blob = encoding::encode_with(EncodeMode::FastSnapshot,
                                      [&](Bytes& out) { write_bytes(out, hex(c.body)); });
    ZuvoDoc d;
    auto r = import_doc(d, blob);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), ZuvoError::DecodeError(c.message));
    // A failed import must leave no trace: no versions, and the same value as a new document.
    EXPECT_EQ(d.oplog_vv().size(), 0u);
    EXPECT_EQ(d.get_deep_value(), ZuvoDoc().get_deep_value());
    EXPECT_EQ(from_snapshot(blob).error(), ZuvoError::DecodeError(c.message));
  }
}

TEST(Snapshot, MissingVersionEntriesAreCorruption) {
  kv::MemKvStore t;
  // The table itself is well formed and lacks just "fr", so the error comes from the missing
  // entry.
  ASSERT_TRUE(t.set(kv::as_bytes("vv"), hex("00")));
  Bytes oplog = *t.export_all();
  auto blob = encoding::encode_with(EncodeMode::FastSnapshot, [&](Bytes& out) {
    encoding::write_snapshot_body(out, {oplog, Bytes(), Bytes()});
  });
  EXPECT_EQ(from_snapshot(blob).error(), ZuvoError::DecodeDataCorruptionError());
}

TEST(Snapshot, MergeIntoDocumentWithHistoryAddsOnlyWhatIsMissing) {
  ZuvoDoc a = testing::doc_with_peer(1);
  ASSERT_TRUE(a.get_text("t").insert(0, "shared"));
  a.commit();
  ZuvoDoc b = testing::doc_with_peer(2);
  ASSERT_TRUE(import_doc(b, testing::snapshot_of(a)));
  // This edit gives b history of its own, so the next import has to merge.
  ASSERT_TRUE(b.get_map("own").insert("x", 1));
  b.commit();
  ASSERT_TRUE(a.get_text("t").insert(6, "!"));
  a.commit();

  auto st = import_doc(b, testing::snapshot_of(a));
  ASSERT_TRUE(st) << st.error();
  // The range is half-open. "shared" took counters 0 to 5, which b already had, so the single new
  // character is 6 up to 7.
  EXPECT_EQ(st->success.at(1), std::make_pair(Counter(6), Counter(7)));
  EXPECT_EQ(b.get_text("t").to_string(), "shared!");
  EXPECT_EQ(b.get_map("own").get_deep_value(), ZuvoValue(ZuvoMapValue{{"x", ZuvoValue(1)}}));

  // The op-log length prefix is checked when merging.
  for (auto [body, message] : {std::pair<std::string, std::string>{"01 00", "decode_oplog: missing length prefix"},
                               {"09 00 00 00 00", "decode_oplog: invalid oplog length"}}) {
    // The body "01 00" gives a decode_snapshot error on an empty document, but a decode_oplog one
    // here, because b has history.
    auto blob = encoding::encode_with(EncodeMode::FastSnapshot,
                                      [&](Bytes& out) { write_bytes(out, hex(body)); });
    EXPECT_EQ(import_doc(b, blob).error(), ZuvoError::DecodeError(message));
  }
}

TEST(Snapshot, ForkHasTheSameHistoryAndADifferentPeer) {
  ZuvoDoc a = testing::doc_with_peer(1);
  ASSERT_TRUE(a.get_text("t").insert(0, "abc"));
  ASSERT_TRUE(a.get_text("t").mark(0, 2, "bold", true));
  a.commit();
  ZuvoDoc f = fork(a);
  EXPECT_EQ(f.oplog_vv(), a.oplog_vv());
  // Sharing a peer would let both documents give the same id to different ops.
  EXPECT_NE(f.peer_id(), a.peer_id());
  // Deltas are compared because plain text would not show a lost bold mark.
  EXPECT_EQ(f.get_text("t").to_delta(), a.get_text("t").to_delta());
  // Editing the fork shows that the two share no state: the original must still read "abc".
  ASSERT_TRUE(f.get_text("t").insert(3, "d"));
  f.commit();
  EXPECT_EQ(a.get_text("t").to_string(), "abc");
}

}  // namespace
}  // namespace zuvo
