// Cutting a change too large for one block into pieces that fit, as the op log and the change
// store both do.
#include "zuvo/oplog/change_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo::oplog {
namespace {

constexpr ContainerIdx kText = 0, kList = 1, kMap = 2;

ContainerKind kind_of(ContainerIdx i) {
  return i == kText ? ContainerKind::Text : i == kList ? ContainerKind::List : ContainerKind::Map;
}

std::vector<Change> split(Change c) {
  std::vector<Change> pieces;
  split_change(std::move(c), kind_of, [&](Change&& p) { pieces.push_back(std::move(p)); });
  return pieces;
}

// What every cut must keep: the pieces fit a block (unless one character alone does not), follow
// each other in ids and Lamports, and the first keeps the deps while each later one depends on
// the atom before it.
void expect_well_cut(const Change& whole, const std::vector<Change>& pieces) {
  ASSERT_FALSE(pieces.empty());
  ID next = whole.id;
  Lamport lamport = whole.lamport;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Change& p = pieces[i];
    EXPECT_EQ(p.id, next) << i;
    EXPECT_EQ(p.lamport, lamport) << i;
    EXPECT_EQ(p.deps, i == 0 ? whole.deps : std::vector<ID>{pieces[i - 1].id_last()}) << i;
    EXPECT_EQ(p.timestamp, whole.timestamp) << i;
    if (p.ops.size() > 1 || p.ops[0].atom_len() > 1) {
      EXPECT_LE(estimate_of(p, kind_of), kMaxBlockSize) << i;
    }
    next = ID(p.id.peer, p.ctr_end());
    lamport = p.lamport_end();
  }
  EXPECT_EQ(next, ID(whole.id.peer, whole.ctr_end()));
}

TEST(ChangeSplit, TextIsCutAtCharacterBoundariesWithinTheBlockSize) {
  TextArena arena;
  std::string text;
  for (int i = 0; i < 9000; ++i) text += i % 3 == 0 ? "日" : i % 3 == 1 ? "a" : "🙂";
  Change c;
  c.id = ID(7, 10);
  c.lamport = 40;
  c.deps = {ID(3, 2)};
  c.timestamp = 5;
  c.ops.push_back(Op{10, kText, TextInsert{arena.append(text), utf8_scalar_count(text), 0}});
  const Change whole = c;
  std::vector<Change> pieces = split(std::move(c));
  expect_well_cut(whole, pieces);
  EXPECT_GE(pieces.size(), 6u);  // 24,000 bytes
  std::string joined;
  uint32_t pos = 0;
  for (const Change& p : pieces) {
    ASSERT_EQ(p.ops.size(), 1u);
    const auto& t = std::get<TextInsert>(p.ops[0].content);
    EXPECT_TRUE(is_valid_utf8(t.slice.view()));
    EXPECT_EQ(t.unicode_len, utf8_scalar_count(t.slice.view()));
    EXPECT_EQ(t.pos, pos);
    pos += t.unicode_len;
    joined += t.slice.view();
  }
  EXPECT_EQ(joined, text);
}

TEST(ChangeSplit, ListValuesCountFourBytesEachAndOtherOpsStayWhole) {
  Change c;
  c.id = ID(1, 0);
  std::vector<ZuvoValue> values;
  for (int i = 0; i < 2500; ++i) values.emplace_back(int64_t{i});
  c.ops.push_back(Op{0, kMap, MapSet{InternalString("k"), ZuvoValue(int64_t{1})}});
  c.ops.push_back(Op{1, kList, ListInsert{values, 0}});
  c.ops.push_back(Op{2501, kMap, MapSet{InternalString("j"), std::nullopt}});
  const Change whole = c;
  std::vector<Change> pieces = split(std::move(c));
  expect_well_cut(whole, pieces);
  ASSERT_GE(pieces.size(), 3u);  // 10,000 estimated bytes of values
  std::vector<ZuvoValue> seen;
  for (const Change& p : pieces)
    for (const Op& op : p.ops)
      if (auto* l = std::get_if<ListInsert>(&op.content))
        seen.insert(seen.end(), l->values.begin(), l->values.end());
  EXPECT_EQ(seen, values);
  EXPECT_TRUE(std::holds_alternative<MapSet>(pieces.front().ops.front().content));
  EXPECT_TRUE(std::holds_alternative<MapSet>(pieces.back().ops.back().content));
}

}  // namespace
}  // namespace zuvo::oplog
