/*
 * Covers the rules for editing a page's block list. Granular mutations are replayed over ids and
 * kinds to give the resulting order or an error, while whole-page input is normalised, which
 * settles kinds, texts, levels and ids. Further tests pin the display orders of blocks and pages
 * and compare PositionalList with a plain vector over a long run of edits. A counting id source
 * and a fixed random seed make the results repeatable.
 */
#include "kelmo/model/page_edits.h"

#include <gtest/gtest.h>

#include "kelmo/model/page_order.h"
#include "kelmo/model/positional_list.h"

namespace kelmo {
namespace {

using Ids = std::vector<std::string>;

const std::vector<OrderedBlock> kPage{{"t", "title"}, {"a", "paragraph"}, {"b", "body"}};

// The default kind means an update built with this helper turns its block into a paragraph, which
// the title swap below relies on.
BlockInput with_id(const char* id, const char* kind = "paragraph") {
  return {.id = id, .kind = kind};
}

TEST(ValidatePageMutations, ReplaysTheOrder) {
  struct Case {
    std::vector<PageMutation> mutations;
    Ids order;
  };
  // Inserted ids are trimmed, and an index past the end such as 99 means the end. An id may be
  // inserted again once its block has been deleted.
  const Case cases[] = {
      {{}, {"t", "a", "b"}},
      {{InsertBlockMutation{with_id(" n "), 1}}, {"t", "n", "a", "b"}},
      {{InsertBlockMutation{with_id("n"), 99}}, {"t", "a", "b", "n"}},
      {{MoveBlockMutation{"a", 99}}, {"t", "b", "a"}},
      {{MoveBlockMutation{"b", 1}}, {"t", "b", "a"}},
      {{DeleteBlockMutation{"a"}, InsertBlockMutation{with_id("a"), 1}}, {"t", "a", "b"}},
      // A new title put first, the old one turned into a paragraph.
      {{InsertBlockMutation{with_id("t2", "title"), 0}, UpdateBlockMutation{with_id("t")}},
       {"t2", "t", "a", "b"}},
  };
  for (const auto& c : cases) {
    auto r = validate_page_mutations(kPage, c.mutations);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.order);
  }
}

TEST(ValidatePageMutations, Errors) {
  struct Case {
    std::vector<PageMutation> mutations;
    const char* message;
  };
  // Inserts and updates need a nonblank id. The page must also begin with a title: moving a to 0,
  // retyping t and deleting the whole page break the same rule.
  const Case cases[] = {
      {{InsertBlockMutation{with_id("  "), 0}}, "block id is required for granular page updates"},
      {{UpdateBlockMutation{BlockInput{.kind = "paragraph"}}},
       "block id is required for granular page updates"},
      {{InsertBlockMutation{with_id("a"), 0}},
       "invalid Kelmo CRDT shape: duplicate inserted block id"},
      {{UpdateBlockMutation{with_id("zz")}}, "block not found: zz"},
      {{MoveBlockMutation{" a", 0}}, "block not found:  a"},  // move and delete ids are exact
      {{DeleteBlockMutation{"zz"}}, "block not found: zz"},
      {{MoveBlockMutation{"a", 0}}, "invalid Kelmo CRDT shape: page must begin with a title block"},
      {{UpdateBlockMutation{with_id("t", "heading_1")}},
       "invalid Kelmo CRDT shape: page must begin with a title block"},
      {{DeleteBlockMutation{"t"}, DeleteBlockMutation{"a"}, DeleteBlockMutation{"b"}},
       "invalid Kelmo CRDT shape: page must begin with a title block"},
      // A valid first mutation does not save a later failing one.
      {{MoveBlockMutation{"b", 1}, DeleteBlockMutation{"zz"}}, "block not found: zz"},
  };
  for (const auto& c : cases) {
    auto r = validate_page_mutations(kPage, c.mutations);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Hands out "new1", "new2", ...
BlockIdSource counter() {
  // The count lives behind a shared pointer, so copies of the source continue one sequence instead
  // of restarting.
  auto n = std::make_shared<int>(0);
  return [n]() -> ModelResult<std::string> { return "new" + std::to_string(++*n); };
}

std::vector<std::optional<std::string>> ids_of(const std::vector<BlockInput>& blocks) {
  std::vector<std::optional<std::string>> out;
  for (const auto& b : blocks) out.push_back(b.id);
  return out;
}

TEST(NormalizePageBlocks, EmptyListBecomesTitleAndParagraph) {
  // Both existing ids are reused by position, so no new1 appears.
  auto r = normalize_page_blocks({}, "My Page", Ids{"t", "p"}, counter());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (BlockInput{.id = "t", .kind = "title", .text = "My Page"}));
  EXPECT_EQ((*r)[1], (BlockInput{.id = "p", .kind = "paragraph"}));
}

TEST(NormalizePageBlocks, FieldsAreNormalised) {
  std::vector<BlockInput> in{
      {.kind = "title", .text = "Renamed?"},
      {.kind = "body", .text = "ignored", .list_level = 3, .rich_text = {{"ri", {}}, {"ch", {}}}},
      {.kind = "todo"},
      {.kind = "divider", .text = "x", .rich_text = {{"x", {}}}},
      {.kind = "callout", .list_level = 1},
  };
  auto r = normalize_page_blocks(in, std::nullopt, {}, counter());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].text, "Untitled");  // titles cannot be renamed by plain text
  EXPECT_EQ((*r)[1].kind, "paragraph");
  EXPECT_EQ((*r)[1].text, "rich");
  EXPECT_EQ((*r)[1].list_level, std::nullopt);
  EXPECT_EQ((*r)[2].list_level, 0u);
  EXPECT_EQ((*r)[3].text, "");
  EXPECT_TRUE((*r)[3].rich_text.empty());
  EXPECT_EQ((*r)[4].kind, "callout");
  EXPECT_EQ((*r)[4].list_level, std::nullopt);
}

TEST(NormalizePageBlocks, IdAssignment) {
  using Opt = std::vector<std::optional<std::string>>;
  // A paragraph first gets a title put in front; the title takes the existing id at index 0.
  auto r = normalize_page_blocks({BlockInput{.kind = "paragraph"}}, "P", Ids{"t", "p"}, counter());
  ASSERT_TRUE(r);
  EXPECT_EQ(ids_of(*r), (Opt{"t", "p"}));

  // Unchanged editor state without ids keeps every id.
  r = normalize_page_blocks(
      {BlockInput{.kind = "title"}, BlockInput{.kind = "paragraph"}, BlockInput{.kind = "quote"}},
      "P", Ids{"t", "p", "q"}, counter());
  ASSERT_TRUE(r);
  EXPECT_EQ(ids_of(*r), (Opt{"t", "p", "q"}));

  // A new block among blocks that carry ids gets a new id; ids never move to other blocks.
  r = normalize_page_blocks(
      {with_id("t", "title"), BlockInput{.kind = "paragraph"}, with_id("p"), with_id("q")}, "P",
      Ids{"t", "p", "q"}, counter());
  ASSERT_TRUE(r);
  // Index 1 would offer the existing id p, but a later input claims p itself, so the new paragraph
  // takes new1.
  EXPECT_EQ(ids_of(*r), (Opt{"t", "new1", "p", "q"}));

  // The second of two inputs with one id takes the existing id at its index when free.
  r = normalize_page_blocks({with_id("t", "title"), with_id(" t ", "paragraph"), with_id("t")}, "P",
                            Ids{"t", "p"}, counter());
  ASSERT_TRUE(r);
  // " t " trims to t, which index 0 has already used, so the second input gets p. The third finds
  // no existing id at index 2 and takes new1.
  EXPECT_EQ(ids_of(*r), (Opt{"t", "p", "new1"}));
}

TEST(NormalizePageBlocks, IdSourceFailureIsReturned) {
  BlockIdSource failing = []() -> ModelResult<std::string> { return ModelError::random(); };
  // The title has no id and the page offers none, so the source has to be asked, and its error
  // becomes the result.
  auto r = normalize_page_blocks({BlockInput{.kind = "title"}}, "P", {}, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::Random);
}

TEST(DisplayOrder, PositionThenListIndexThenTie) {
  const std::vector<BlockOrderKey> keys{
      {5, 0, "a"},  {std::nullopt, 1, "b"},  // list index 1 stands in for its position
      {1, 2, "c"},  {1, 3, "a"},
      {-4, 4, "z"},
  };
  // Keys 1, 2 and 3 share position 1 and fall back to their list index, so c stays ahead of a
  // although its last field sorts later.
  EXPECT_EQ(display_order(keys), (std::vector<std::size_t>{4, 1, 2, 3, 0}));
}

TEST(PageLists, IndexFirstThenLowerCasedTitles) {
  std::vector<PageSummary> pages{
      {"x", "Beta", "", "2024-02"},
      {"index", "Index", "", "1970"},
      {"y", "alpha", "", "2024-01"},
      {"z", "Alpha", "", "2024-03"},
  };
  std::vector<PageSummary> listed = pages;
  sort_page_list(listed, "index");
  std::vector<std::string> ids;
  for (const auto& p : listed) ids.push_back(p.id);
  // alpha and Alpha are equal once lower-cased, so both precede Beta. The old date of the index
  // page does not cost it first place.
  EXPECT_EQ(ids, (Ids{"index", "y", "z", "x"}));

  // The suffix runs from 10 to 29, so text order matches numeric order. The 16 newest of the 20
  // are pages 19 down to 4.
  std::vector<PageSummary> many;
  for (int i = 0; i < 20; ++i)
    many.push_back({std::to_string(i), "T", "", "2024-" + std::to_string(10 + i)});
  auto recent = recent_page_list(many);
  ASSERT_EQ(recent.size(), 16u);
  EXPECT_EQ(recent.front().id, "19");
  EXPECT_EQ(recent.back().id, "4");
}

}  // namespace
}  // namespace kelmo

namespace kelmo {
namespace {

TEST(PositionalList, MatchesAVectorUnderRandomEdits) {
  PositionalList list;
  // Keeps handles from earlier steps, so the test also shows that they stay good while other
  // elements come and go.
  std::vector<std::pair<std::size_t, PositionalList::Handle>> model;  // payload, handle
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t bound) {
    // Unsigned wrap-around is well defined, and the shift discards the low bits, which repeat
    // quickly in this kind of generator. The bound must not be 0.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  for (std::size_t step = 0; step < 3000; ++step) {
    // An empty model forces an insert, since the other branch would draw with a bound of 0.
    // Otherwise about two draws in three insert, so the list tends to grow.
    if (model.empty() || next(3) != 0) {
      // Can reach two past the end, which the list must treat as an append, just as the clamp
      // below does for the model.
      const std::size_t index = next(static_cast<std::uint32_t>(model.size() + 3));
      const auto h = list.insert(index, step);
      const std::size_t at = std::min(index, model.size());
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), {step, h});
    } else {
      const std::size_t at = next(static_cast<std::uint32_t>(model.size()));
      ASSERT_EQ(list.position(model[at].second), at);
      list.erase(model[at].second);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_EQ(list.size(), model.size());
    if (!model.empty()) {
      const std::size_t probe = next(static_cast<std::uint32_t>(model.size()));
      ASSERT_EQ(list.at(probe), model[probe].second);
    }
  }
  std::vector<std::size_t> expected;
  for (const auto& [payload, h] : model) expected.push_back(payload);
  EXPECT_EQ(list.payloads(), expected);
}

TEST(ValidatePageMutations, DuplicateIdsInAMergedPageUseTheFirstOccurrence) {
  const std::vector<OrderedBlock> merged{
      {"t", "title"}, {"d", "paragraph"}, {"x", "quote"}, {"d", "paragraph"}};
  const std::vector<PageMutation> mutations{MoveBlockMutation{"d", 99}};
  auto r = validate_page_mutations(merged, mutations);
  ASSERT_TRUE(r);
  // The first d leaves index 1 and goes to the end. Had the second one moved, the order would
  // still be t, d, x, d.
  EXPECT_EQ(*r, (Ids{"t", "x", "d", "d"}));
}

}  // namespace
}  // namespace kelmo
