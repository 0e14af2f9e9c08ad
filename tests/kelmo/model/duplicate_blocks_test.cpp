/*
 * Runs the duplicate search over small made-up pages and checks which pairs it reports, in what
 * order and with what details. Two blocks clash by sharing an id, or by sharing position, kind and
 * non-blank text. Results are flattened to short strings so that a whole outcome can be compared
 * at once.
 */
#include "kelmo/model/duplicate_blocks.h"

#include <gtest/gtest.h>

namespace kelmo {
namespace {

DiagnosticBlock blk(std::optional<std::int64_t> pos, const char* cid, const char* id,
                    const char* text, std::size_t list_index, const char* kind = "paragraph") {
  return {pos, cid, id, kind, text, list_index};
}

// Turns each finding into "reason:first>duplicate", for example "duplicate_id:c1>c2".
std::vector<std::string> reasons(const std::vector<BlockDuplicateDiagnostic>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds)
    out.push_back(d.reason + ":" + d.first_container_id + ">" + d.duplicate_container_id);
  return out;
}

TEST(DuplicateBlocks, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<DiagnosticBlock> blocks;
    V expected;
  };
  // With three blocks of one id, each later block is paired with the first, not with its
  // predecessor. A pair that clashes in both ways is reported once, as duplicate_id. In the case
  // without a position, the first block's list index 1 equals the other's position 1, which shows
  // that the index does not stand in for a position.
  const Case cases[] = {
      {"same id", {blk(0, "c1", "a", "x", 0), blk(1, "c2", "a", "y", 1)}, {"duplicate_id:c1>c2"}},
      {"three with one id",
       {blk(0, "c1", "a", "", 0), blk(1, "c2", "a", "", 1), blk(2, "c3", "a", "", 2)},
       {"duplicate_id:c1>c2", "duplicate_id:c1>c3"}},
      {"same position and content",
       {blk(3, "c1", "a", "hi", 0), blk(3, "c2", "b", "hi", 1)},
       {"same_position_and_content:c1>c2"}},
      {"blank texts", {blk(3, "c1", "a", " ", 0), blk(3, "c2", "b", " ", 1)}, {}},
      {"different kinds", {blk(3, "c1", "a", "hi", 0), blk(3, "c2", "b", "hi", 1, "quote")}, {}},
      {"different positions", {blk(3, "c1", "a", "hi", 0), blk(4, "c2", "b", "hi", 1)}, {}},
      {"same id, position and text only once",
       {blk(3, "c1", "a", "hi", 0), blk(3, "c2", "a", "hi", 1)},
       {"duplicate_id:c1>c2"}},
      {"no position never shares one",
       {blk(std::nullopt, "c1", "a", "hi", 1), blk(1, "c2", "b", "hi", 0)},
       {}},
      {"empty ids take no part", {blk(0, "c1", "", "x", 0), blk(1, "c2", "", "y", 1)}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reasons(duplicate_block_diagnostics_for_page("p", "P", c.blocks)), c.expected)
        << c.name;
  }
}

TEST(DuplicateBlocks, FieldsAndLine) {
  std::string long_text(100, 'x');
  // The blocks are passed in reverse list order, so the result depends on the sorting and not on
  // the input order.
  auto ds = duplicate_block_diagnostics_for_page(
      "p", "Page", {blk(7, "c2", "a", "  ", 1), blk(7, "c1", "a", long_text.c_str(), 0)});
  ASSERT_EQ(ds.size(), 1u);
  const auto& d = ds[0];
  EXPECT_EQ(d.position, 7);
  EXPECT_EQ(d.first_container_id, "c1");  // sorted by list index at equal positions
  EXPECT_EQ(d.first_index, 0u);
  EXPECT_EQ(d.duplicate_index, 1u);
  // The preview is cut from 100 characters to 80.
  EXPECT_EQ(d.text_preview, std::string(80, 'x'));  // the later text is blank
  EXPECT_EQ(duplicate_diagnostic_line(d),
            "[kelmo] duplicate block diagnostic page_id=p reason=duplicate_id first_block_id=a "
            "first_container_id=c1 duplicate_block_id=a duplicate_container_id=c2");

  // The order is by page id, then by first index. From q/0, p/5, p/0 the sort gives p/0, p/5, q/0.
  std::vector<BlockDuplicateDiagnostic> all{d, d, d};
  all[0].page_id = "q";
  all[1].first_index = 5;
  sort_document_diagnostics(all);
  EXPECT_EQ(all[0].first_index, 0u);
  EXPECT_EQ(all[1].first_index, 5u);
  EXPECT_EQ(all[2].page_id, "q");
}

}  // namespace
}  // namespace kelmo
