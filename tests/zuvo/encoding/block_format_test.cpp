// Change block bytes: exact layout, table registration and every decode error.
#include <gtest/gtest.h>

#include "zuvo/encoding/change_block.h"
#include "zuvo/encoding/change_store.h"
#include "zuvo/encoding/update_stream.h"
#include "test_util.h"

namespace zuvo {
namespace {

using testing::hex;

// Eight different bytes make the byte order visible: the header below stores this peer lowest byte
// first, as 08 07 ... 01.
constexpr PeerID kPeer = 0x0102030405060708ULL;

// The thirteen fields of a block, each given as hex; byte-string fields get their length here.
struct BlockParts {
  // The first number is the counter start, the second the counter length and the last the change
  // count. "ab" takes counters 0 and 1 in one change, hence 00, 02 and 01. These numbers carry no
  // length in front, unlike the sections that follow.
  std::string nums = "00 02 00 02 01";
  // Starts with the peer count and eight bytes per peer. Lengths are stored for the changes before
  // the last, whose length follows from the counter length, so a block of one change goes straight
  // on to the dependency columns, and the lamports come after those.
  std::string header = "01 0807060504030201 01 01 00 00 00 00 00";
  // The last byte is the length of the commit message, 0 here since the edit has none.
  std::string meta = "01 00 00 01 00";
  // One container of four fields: the root flag, the kind (00 map, 01 list, 02 text), a peer
  // index, and the index of the root's name in the key table.
  std::string cids = "01 04 01 02 00 00";
  std::string keys = "01 74";
  std::string positions = "";
  // Four columns, each with its own length of 02 and holding a single run, a count followed by a
  // value. The first column is the container index, the third the value type and the fourth the op
  // length, here 2 for the two letters.
  std::string ops = "01 04 02 01 00 02 01 00 02 01 05 02 01 02";
  std::string deletes = "";
  std::string values = "02 61 62";

  // Puts the numbers first and then the eight sections in their fixed order. An empty section
  // still contributes its length byte, 00. The length is cast to one byte, so a section has to
  // stay small; the longest default one, the header, is 16 bytes.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out = hex(nums);
    for (const std::string* f : {&header, &meta, &cids, &keys, &positions, &ops, &deletes, &values}) {
      auto b = hex(*f);
      out.push_back(static_cast<uint8_t>(b.size()));
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
};

// The smallest useful history: one commit by one fixed peer. BlockParts spells out the bytes of
// exactly this document, so changing the text or the peer means changing its defaults too.
ZuvoDoc typed_ab() {
  ZuvoDoc doc = testing::doc_with_peer(kPeer);
  EXPECT_TRUE(doc.get_text("t").insert(0, "ab"));
  doc.commit();
  return doc;
}

TEST(ChangeBlock, SingleTextInsertHasTheExactLayout) {
  ZuvoDoc doc = typed_ab();
  auto blob = testing::updates_of(doc);
  // The envelope takes the first 22 bytes; what remains is the update stream, here one length and
  // one block.
  std::vector<uint8_t> body(blob.begin() + 22, blob.end());
  // The length of the block: 5 bytes of numbers, then sections of 17, 6, 7, 3, 1, 15, 1 and 4
  // bytes with their length bytes, 59 in total, which is 0x3B.
  std::vector<uint8_t> expected = {0x3B};
  auto block = BlockParts().bytes();
  expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(body, expected);

  // The hand-written bytes are decoded rather than the exported ones, so the reader is held to the
  // same layout as the writer.
  auto decoded = encoding::decode_block(block);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->changes.size(), 1u);
  const oplog::Change& c = decoded->changes[0];
  EXPECT_EQ(c.id, ID(kPeer, 0));
  EXPECT_EQ(c.atom_len(), 2u);
  EXPECT_FALSE(c.message);
  ASSERT_EQ(decoded->containers.size(), 1u);
  EXPECT_EQ(decoded->containers[0], ContainerID::root("t", ContainerType::Text));
}

TEST(ChangeBlock, MapKeyIsStoredOnceAndMapValuesReferToKeysByIndex) {
  ZuvoDoc doc = testing::doc_with_peer(1);
  ZuvoMap m = doc.get_map("m");
  ASSERT_TRUE(m.insert("k", 1));
  ASSERT_TRUE(m.insert("k", 2));
  // The nested map uses "k" again inside a value, so the count below also covers keys within
  // values, not just the key an op sets.
  ASSERT_TRUE(m.insert("k", ZuvoValue(ZuvoMapValue{{"k", ZuvoValue(3)}})));
  doc.commit();
  auto blob = testing::updates_of(doc);
  std::string all(blob.begin(), blob.end());
  // "k" once in the key table, "m" once as the root name.
  EXPECT_EQ(std::count(all.begin(), all.end(), 'k'), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), 'm'), 1);

  // The counts alone would also hold if a key reference pointed to the wrong entry. Importing into
  // a fresh document shows that the indexes lead back to the right names.
  ZuvoDoc other;
  ASSERT_TRUE(import_doc(other, blob));
  EXPECT_EQ(other.get_deep_value(), doc.get_deep_value());
}

TEST(ChangeBlock, DecodeErrors) {
  struct Case {
    const char* name;
    BlockParts parts;
    std::string message;  // empty: DecodeDataCorruptionError
  };
  // Each case starts from the valid default block and changes just what it names, so the refusal
  // can be put down to that change.
  auto with = [](auto f) {
    BlockParts p;
    f(p);
    return p;
  };
  // The oversized numbers are varints with seven bits per byte. The peer count 80 (eight times) 40
  // is 2^62, and eight bytes for each peer would need 2^65 bytes, more than 64 bits can hold. The
  // counter start 80 80 80 80 08 is 2^31, one more than a signed 32-bit counter can reach.
  std::vector<Case> cases = {
      {"no changes", with([](BlockParts& p) { p.nums = "00 02 00 02 00"; }),
       "Decode block error: empty change block"},
      {"no peers", with([](BlockParts& p) { p.header = "00 01 01 00 00 00 00 00"; }),
       "Decode block error: invalid peer table"},
      {"short peer table", with([](BlockParts& p) { p.header = "02 0807060504030201"; }),
       "Decode block error: invalid peer table"},
      {"peer count overflows",
       with([](BlockParts& p) { p.header = "80 80 80 80 80 80 80 80 40"; }),
       "Decode block error: peer length overflow"},
      {"change lengths overflow",
       with([](BlockParts& p) {
         // Three changes, so the header has to supply two lengths.
         p.nums = "00 02 00 02 03";
         // FFFFFFFF0F is 4294967295, the largest 32-bit value. Either length fits by itself; their
         // sum does not, which is the overflow being tested.
         p.header = "01 0807060504030201 FFFFFFFF0F FFFFFFFF0F 03 01 00 00 00 00 00";
       }),
       "Decode block error: counter length overflow"},
      {"lengths beyond counter_len",
       with([](BlockParts& p) {
         // Two changes share a counter length of 2.
         p.nums = "00 02 00 02 02";
         // The first change claims a length of 5, so nothing valid is left for the last one, whose
         // length is what remains of 2.
         p.header = "01 0807060504030201 05 02 02 00 00 00 00 00";
       }),
       "Decode block error: invalid counter length"},
      {"missing dependency columns",
       with([](BlockParts& p) { p.header = "01 0807060504030201"; }),
       "Decode block error: invalid deps"},
      {"dependency peer outside the table",
       with([](BlockParts& p) { p.header = "01 0807060504030201 01 01 01 01 05 01 00 00 00 00"; }),
       "Decode block error: invalid peer index"},
      {"missing lamports",
       with([](BlockParts& p) { p.header = "01 0807060504030201 01 01 00 00 00"; }),
       "Decode block error: invalid lamport"},
      {"counter_start beyond 31 bits", with([](BlockParts& p) { p.nums = "80 80 80 80 08 02 00 02 01"; }),
       "Decode block error: counter overflow"},
      {"short meta", with([](BlockParts& p) { p.meta = "01 00"; }), ""},
      {"message beyond the section", with([](BlockParts& p) { p.meta = "01 00 00 01 05 61"; }), ""},
      {"string for a map", with([](BlockParts& p) { p.cids = "01 04 01 00 00 00"; }), ""},
      {"container index outside the table",
       with([](BlockParts& p) { p.ops = "01 04 02 01 02 02 01 00 02 01 05 02 01 02"; }), ""},
      {"root name outside the key table", with([](BlockParts& p) { p.cids = "01 04 01 02 00 02"; }), ""},
      {"text length differs from len", with([](BlockParts& p) { p.values = "01 61"; }), ""},
      {"values left over", with([](BlockParts& p) { p.values = "02 61 62 00"; }), ""},
      {"invalid UTF-8", with([](BlockParts& p) { p.values = "02 C3 28"; }), ""},
      {"typed value kind above 9",
       with([](BlockParts& p) {
         // Kind 00 turns the container into a map, where an op can carry a typed value.
         p.cids = "01 04 01 00 00 00";
         // Value type 0B announces a typed value, and the op length drops to 1.
         p.ops = "01 04 02 01 00 02 01 00 02 01 0B 02 01 01";
         // The typed value starts with its kind; 0A is 10, the first number above the allowed 9.
         p.values = "0A";
         // The block now spans one counter to match the op length of 1, so the kind is the thing
         // left to refuse.
         p.nums = "00 01 00 01 01";
       }),
       ""},
      {"list longer than allowed",
       with([](BlockParts& p) {
         p.cids = "01 04 01 01 00 00";
         p.ops = "01 04 02 01 00 02 01 00 02 01 0B 02 01 01";
         // Kind 07 is a list and 80 80 80 80 02 its count, 2 * 2^28 = 536870912. No items follow
         // the count.
         p.values = "07 80 80 80 80 02";
         p.nums = "00 01 00 01 01";
       }),
       ""},
  };
  for (const Case& c : cases) {
    // A failed ASSERT ends the whole test at that case, while the EXPECT lines let the remaining
    // cases run.
    auto r = encoding::decode_block(c.parts.bytes());
    ASSERT_FALSE(r) << c.name;
    // Outlining a block for a load refuses it the same way.
    auto outline = encoding::outline_block(c.parts.bytes());
    ASSERT_FALSE(outline) << c.name;
    EXPECT_EQ(outline.error(), r.error()) << c.name;
    // For corruption the kind alone is compared. With a message given, the whole error has to
    // match, text included.
    if (c.message.empty()) {
      EXPECT_EQ(r.error().kind(), ZuvoError::Kind::DecodeDataCorruptionError) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), ZuvoError::DecodeError(c.message)) << c.name << ": " << r.error();
    }
  }
}

// The blocks of a history that makes every kind of operation the document offers: map values,
// deletions and child containers, list runs holding containers, text with marks and deletions, a
// commit message, and changes of a second peer depending on the first.
std::vector<std::vector<uint8_t>> varied_blocks() {
  // The first commit makes four containers inside others: the maps "child" and the one pushed to
  // the list, and the texts "body" and the one pushed to the list. The outline test below counts
  // on these four.
  ZuvoDoc a = testing::doc_with_peer(kPeer);
  ZuvoMap m = a.get_map("m");
  EXPECT_TRUE(m.insert("n", ZuvoValue(int64_t{7})));
  EXPECT_TRUE(
      m.insert("nested", ZuvoValue(ZuvoMapValue{{"k", ZuvoValue(ZuvoListValue{ZuvoValue("x")})}})));
  ZuvoMap child = m.insert_container("child", ZuvoMap()).value();
  EXPECT_TRUE(child.insert("title", ZuvoValue("héllo")));
  ZuvoText body = child.insert_container("body", ZuvoText()).value();
  EXPECT_TRUE(body.insert(0, "plain 🙂 text"));
  EXPECT_TRUE(body.mark(0, 5, "bold", ZuvoValue(true)));
  ZuvoList l = a.get_list("l");
  EXPECT_TRUE(l.push(ZuvoValue("first")));
  EXPECT_TRUE(l.push_container(ZuvoMap()));
  EXPECT_TRUE(l.push_container(ZuvoText()));
  EXPECT_TRUE(l.push(ZuvoValue(ZuvoListValue{ZuvoValue(1.5), ZuvoValue(false)})));
  a.commit_with(CommitOptions{std::nullopt, std::string("first edits"), std::nullopt});
  // Removing a mark, text, list items and a map entry goes into a second commit, so deletions
  // reach the blocks as ops of their own.
  EXPECT_TRUE(body.unmark(1, 3, "bold"));
  EXPECT_TRUE(body.delete_(2, 4));
  EXPECT_TRUE(l.delete_(0, 2));
  EXPECT_TRUE(m.delete_("n"));
  a.commit();

  // The second peer imports the first one's history before editing, which is what makes its
  // changes depend on that peer.
  ZuvoDoc b = testing::doc_with_peer(kPeer + 1);
  EXPECT_TRUE(import_doc(b, testing::updates_of(a)));
  // A binary value, a kind the first peer's edits do not use.
  EXPECT_TRUE(b.get_list("l").insert(0, ZuvoValue::binary(ZuvoBinaryValue{1, 2, 3})));
  EXPECT_TRUE(b.get_text("t").insert(0, "other peer"));
  b.commit();

  // The update stream: a 22-byte envelope, then length-prefixed blocks.
  std::vector<std::vector<uint8_t>> blocks;
  // The export of the second document holds both peers' changes, so one stream gives the blocks of
  // both.
  auto stream = testing::updates_of(b);
  ByteReader r(ByteView(stream).subspan(22));
  while (!r.at_end()) {
    // A read error ends the loop quietly; the count check after it is what notices a stream that
    // broke off early.
    auto len = r.read_varint();
    if (!len) break;
    auto block = r.read_bytes(*len);
    if (!block) break;
    blocks.emplace_back(block->begin(), block->end());
  }
  // A block belongs to one peer, so two peers give at least two blocks.
  EXPECT_GE(blocks.size(), 2u);
  return blocks;
}

// The outline a load takes of a block must say what the full decode says: header, containers,
// the containers touched and created, and the change store's estimate.
void expect_outline_matches_decode(ByteView bytes, const std::string& what) {
  auto decoded = encoding::decode_block(bytes);
  auto outline = encoding::outline_block(bytes);
  // Either both readers accept the bytes or both refuse them, and a refusal must carry the same
  // error. What follows compares contents and runs when both accepted.
  ASSERT_EQ(bool(decoded), bool(outline)) << what;
  if (!decoded) {
    EXPECT_EQ(outline.error(), decoded.error()) << what;
    return;
  }
  const auto& cs = decoded->changes;
  const encoding::BlockHeader& h = outline->header;
  ASSERT_EQ(h.counters.size(), cs.size()) << what;
  // Holds a container index each time the ops move to another container, not a set: ops on
  // containers 0, 0, 1, 0 give 0, 1, 0. The outline must report the same sequence.
  std::vector<uint32_t> touched;
  std::vector<std::pair<ContainerID, uint32_t>> created;
  uint32_t estimate = 0;
  for (size_t i = 0; i < cs.size(); ++i) {
    EXPECT_EQ(ID(h.peer(), h.counters[i]), cs[i].id) << what;
    EXPECT_EQ(h.lens[i], cs[i].atom_len()) << what;
    EXPECT_EQ(h.lamports[i], cs[i].lamport) << what;
    EXPECT_EQ(h.deps[i], cs[i].deps) << what;
    // A change costs 4 per dependency but at least 4: none or one gives 4, three give 12. The cost
    // of its ops is added below.
    estimate += std::max<uint32_t>(4, 4 * static_cast<uint32_t>(cs[i].deps.size()));
    for (const oplog::Op& op : cs[i].ops) {
      if (touched.empty() || touched.back() != op.container) touched.push_back(op.container);
      estimate += op.estimate(decoded->containers[op.container].container_type().kind());
      // Notes a value that is a child container together with the index of the container that
      // receives it. Plain values are passed over.
      auto child = [&](const ZuvoValue& v) {
        if (const ContainerID* id = v.as_container()) created.emplace_back(*id, op.container);
      };
      if (auto* set = std::get_if<oplog::MapSet>(&op.content)) {
        // A map op without a value has nothing to create, so it is skipped before the value is
        // read.
        if (set->value) child(*set->value);
      } else if (auto* ins = std::get_if<oplog::ListInsert>(&op.content)) {
        for (const ZuvoValue& v : ins->values) child(v);
      }
    }
  }
  EXPECT_EQ(outline->containers, decoded->containers) << what;
  EXPECT_EQ(outline->op_containers, touched) << what;
  // Compared as a sequence, so the outline has to list children in the order the ops create them.
  std::vector<std::pair<ContainerID, uint32_t>> outlined;
  for (const auto& c : outline->children) {
    outlined.emplace_back(c.id, c.container);
    // A child the block also names is found there.
    const auto& named = decoded->containers;
    const auto at = std::find(named.begin(), named.end(), c.id);
    // The index is the child's position in the block's container table. A child missing from that
    // table gets the marker kNotNamed instead of a position.
    const uint32_t expected = at == named.end() ? encoding::BlockOutline::Child::kNotNamed
                                                : static_cast<uint32_t>(at - named.begin());
    EXPECT_EQ(c.index, expected) << what;
  }
  EXPECT_EQ(outlined, created) << what;
  EXPECT_EQ(outline->estimate, estimate) << what;
}

TEST(ChangeBlock, OutlineAgreesWithTheFullDecodeOnEveryBlockAndEveryDamagedCopy) {
  size_t created = 0;
  for (const auto& block : varied_blocks()) {
    expect_outline_matches_decode(block, "intact");
    // Counted on intact blocks alone, so that the final check says something about the history and
    // not about damaged copies.
    if (auto o = encoding::outline_block(block)) created += o->children.size();
    // Every byte replaced by a few values, and every cut: both readers accept or refuse alike.
    for (size_t i = 0; i < block.size(); ++i) {
      // 0x7f is the largest varint of one byte, while 0x80 and 0xff say that another byte follows,
      // so these values change how the bytes after them are split up. The last one flips the
      // lowest bit of the byte in place.
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x07}, uint8_t{0x09}, uint8_t{0x7f},
                        uint8_t{0x80}, uint8_t{0xff}, static_cast<uint8_t>(block[i] ^ 0x01)}) {
        // Writing the value that is already there would leave the block intact.
        if (v == block[i]) continue;
        auto damaged = block;
        damaged[i] = v;
        expect_outline_matches_decode(damaged,
                                      "byte " + std::to_string(i) + " = " + std::to_string(v));
      }
      // The cuts run from no bytes at all up to one byte short of the whole block.
      expect_outline_matches_decode(ByteView(block).first(i), "cut at " + std::to_string(i));
    }
  }
  EXPECT_GE(created, 4u);  // the history does create children in maps and lists
}

TEST(ChangeBlock, MalformedFieldAndColumnErrorsNameTheirReader) {
  auto bytes = BlockParts().bytes();
  // Leaves the five numbers, the header's length byte and 6 of its 16 bytes, so reading fails
  // inside a section.
  bytes.resize(12);
  auto r = encoding::decode_block(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ZuvoError::Kind::DecodeError);
  // rfind with position 0 can match at the start only, so this tests the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(r.error().text().rfind("Decode block error ", 0), 0u) << r.error();

  BlockParts p;
  p.ops = "01 04 02 01 00 02 01 00 02 00 05 02 01 02";  // value_type run count 0
  auto c = encoding::decode_block(p.bytes());
  ASSERT_FALSE(c);
  // A bad run inside a column is reported with the column reader's prefix, in contrast to the
  // block prefix above.
  EXPECT_EQ(c.error().text().rfind("Failed to decode Columnar: ", 0), 0u) << c.error();
}

TEST(UpdateStream, LengthErrors) {
  // The bodies go to decode_updates directly, without an envelope. Eleven FF bytes are a varint
  // that does not end within the ten bytes a 64-bit number can take. 05 promises five bytes where
  // two follow.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"FF FF FF FF FF FF FF FF FF FF FF", "decode_updates: invalid block length"},
      {"05 00 01", "decode_updates: truncated block payload"},
  };
  for (const Case& c : cases) {
    auto r = encoding::decode_updates(hex(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), ZuvoError::DecodeError(c.message));
  }
}

TEST(UpdateStream, OwnVersionGivesAnEmptyBodyAndReimportAddsNothing) {
  ZuvoDoc doc = typed_ab();
  // Asking for what is new since the document's own version leaves nothing to send, so the export
  // is the 22-byte envelope alone. Importing it must succeed and change nothing.
  auto empty = testing::updates_of(doc, doc.oplog_vv());
  EXPECT_EQ(empty.size(), 22u);
  auto vv = doc.oplog_vv();
  auto st = import_doc(doc, empty);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->success.empty());
  EXPECT_EQ(doc.oplog_vv(), vv);

  ZuvoDoc other;
  auto blob = testing::updates_of(doc);
  ASSERT_TRUE(import_doc(other, blob));
  // A second import of the same blob must recognise known ops by their ids; otherwise the text
  // would become "abab".
  auto again = import_doc(other, blob);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success.empty());
  EXPECT_EQ(other.get_text("t").to_string(), "ab");
}

TEST(UpdateStream, PartlyKnownChangesAreCutToTheirUnknownTail) {
  ZuvoDoc a = testing::doc_with_peer(1);
  ZuvoDoc b = testing::doc_with_peer(2);
  ASSERT_TRUE(a.get_text("t").insert(0, "hello"));
  a.commit();
  ASSERT_TRUE(import_doc(b, testing::updates_of(a)));
  ASSERT_TRUE(a.get_text("t").insert(5, " world"));
  a.commit();
  // The stream from an empty version repeats what b has; only the tail is new.
  auto st = import_doc(b, testing::updates_of(a));
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->success.count(1), 1u);
  // "hello" holds counters 0 to 4 and " world" 5 to 10. The end is exclusive, so the new range is
  // 5 to 11.
  EXPECT_EQ(st->success.at(1), std::make_pair(Counter(5), Counter(11)));
  EXPECT_EQ(b.get_text("t").to_string(), "hello world");
}

TEST(UpdateStream, MissingDependenciesStayPending) {
  ZuvoDoc a = testing::doc_with_peer(1);
  ASSERT_TRUE(a.get_text("t").insert(0, "x"));
  a.commit();
  // The version between the two commits; an export from here leaves out "x".
  auto first = a.oplog_vv();
  ASSERT_TRUE(a.get_text("t").insert(1, "y"));
  a.commit();
  ZuvoDoc b;
  // "y" builds on "x", which this document lacks. The import succeeds all the same and reports the
  // change as pending instead of applying it.
  auto st = import_doc(b, testing::updates_of(a, first));
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->pending);
  // The full stream brings "x" and also "y" a second time. The text must end as "xy", with neither
  // letter lost or doubled.
  ASSERT_TRUE(import_doc(b, testing::updates_of(a)));
  EXPECT_EQ(b.get_text("t").to_string(), "xy");
}

}  // namespace
}  // namespace zuvo
