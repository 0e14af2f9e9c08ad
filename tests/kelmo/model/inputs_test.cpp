/*
 * Decodes JSON into block inputs, page mutations and note actions, and checks both the values and
 * the exact error messages. A message states the problem and, below the top level, the path to the
 * field, as in "rich_text[0].marks[0].href". Valid values are also written back to JSON and
 * decoded again or compared as text, so encoder and decoder must change together.
 */
#include "kelmo/model/inputs.h"

#include <gtest/gtest.h>

namespace kelmo {
namespace {

using nlohmann::json;

TEST(DecodeBlockInput, DefaultsAndFullForm) {
  // Only the kind is given; the unknown key "extra" is ignored, and the other fields keep their
  // defaults.
  auto minimal = decode_block_input(json::parse(R"({"kind":"todo","extra":1})"));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(*minimal, BlockInput{.kind = "todo"});

  // An explicit null counts the same as a missing field, for the list and the text as well as for
  // the optional fields.
  auto nulls = decode_block_input(
      json::parse(R"({"id":null,"kind":"paragraph","text":null,"list_level":null,"rich_text":null,)"
                  R"("checked":null,"target_page_id":null,"target_title":null})"));
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(*nulls, BlockInput{.kind = "paragraph"});

  auto full = decode_block_input(json::parse(
      R"({"id":"b","kind":"bulleted_list_item","text":"t","list_level":4294967295,)"
      R"("rich_text":[{"text":"t","marks":[{"kind":"href","href":"u"}]}],"checked":false,)"
      R"("target_page_id":"p","target_title":"P"})"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->id, "b");
  // The largest value that fits in 32 unsigned bits is still accepted; the error table below
  // covers the next one.
  EXPECT_EQ(full->list_level, 4294967295u);
  ASSERT_EQ(full->rich_text.size(), 1u);
  EXPECT_EQ(full->rich_text[0].marks[0],
            (InlineMarkInput{"href", std::nullopt, std::nullopt, "u"}));
  EXPECT_EQ(full->checked, false);

  // Serialising and decoding again gives the same value.
  auto again = decode_block_input(json(nlohmann::ordered_json(*full)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *full);
}

// The elements are taken by position, id first, then kind, then text, and missing ones at the end
// keep their defaults. An empty array fails because it never reaches the kind.
TEST(DecodeBlockInput, AcceptsAnArrayInFieldOrder) {
  auto b = decode_block_input(json::parse(R"([null,"quote","hi"])"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, (BlockInput{.kind = "quote", .text = "hi"}));
  EXPECT_FALSE(decode_block_input(json::parse("[]")));  // kind is required
  EXPECT_FALSE(decode_block_input(json::parse(R"([null,"a","","",null,null,null,null,null])")));
}

// An integer outside the range is an "invalid value", whereas 1.5 is an "invalid type". A missing
// field is reported at the object that lacks it: the second span has no text, so the path ends in
// rich_text[1], and at the top level there is no path at all.
TEST(DecodeBlockInput, ErrorsNameTheFieldAndProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `kind`"},
      {R"("text")", "invalid type: string \"text\", expected struct BlockInput"},
      {R"({"kind":5})", "invalid type: integer `5`, expected a string at kind"},
      {R"({"kind":"todo","checked":"yes"})",
       "invalid type: string \"yes\", expected a boolean at checked"},
      {R"({"kind":"todo","list_level":-1})",
       "invalid value: integer `-1`, expected a non-negative integer at list_level"},
      {R"({"kind":"todo","list_level":4294967296})",
       "invalid value: integer `4294967296`, expected an integer of at most 4294967295 at "
       "list_level"},
      {R"({"kind":"todo","list_level":1.5})",
       "invalid type: floating point `1.5`, expected a non-negative integer at list_level"},
      {R"({"kind":"p","rich_text":{}})", "invalid type: map, expected a sequence at rich_text"},
      {R"({"kind":"p","rich_text":[{"text":"a"},{"marks":[]}]})",
       "missing field `text` at rich_text[1]"},
      {R"({"kind":"p","rich_text":[{"text":"a","marks":[{"kind":"href","href":[]}]}]})",
       "invalid type: sequence, expected a string at rich_text[0].marks[0].href"},
  };
  for (const auto& [input, message] : cases) {
    auto r = decode_block_input(json::parse(input));
    // ASSERT_ rather than EXPECT_, since reading error() below needs a failed result; the first
    // input accepted by mistake ends the test.
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().kind, ModelErrorKind::Json);
    EXPECT_EQ(r.error().message(), message) << input;
  }
}

TEST(DecodePageMutation, Variants) {
  auto insert = decode_page_mutation(
      json::parse(R"({"type":"insert_block","block":{"id":"n","kind":"paragraph"},"index":3})"));
  ASSERT_TRUE(insert) << insert.error().message();
  // std::get throws if the variant holds another alternative, so this line also checks which
  // mutation was chosen.
  EXPECT_EQ(std::get<InsertBlockMutation>(*insert).index, 3u);
  EXPECT_EQ(std::get<InsertBlockMutation>(*insert).block.id, "n");

  auto move =
      decode_page_mutation(json::parse(R"({"type":"move_block","block_id":"a","index":0})"));
  ASSERT_TRUE(move);
  EXPECT_EQ(*move, PageMutation(MoveBlockMutation{"a", 0}));

  auto del = decode_page_mutation(json::parse(R"({"type":"delete_block","block_id":"a"})"));
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, PageMutation(DeleteBlockMutation{"a"}));

  // Each decoded mutation must survive encoding and decoding unchanged. The encoder's result is
  // converted to plain json first, because that is the type the decoder is given.
  for (const PageMutation& m : {*insert, *move, *del}) {
    auto again = decode_page_mutation(json(page_mutation_to_json(m)));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, m);
  }
}

// Unlike a block input, a mutation cannot be given as an array, because the "type" key decides
// which fields are expected. Errors inside the nested block carry its path: without a block the
// message has no path, and a block without a kind gives "at block".
TEST(DecodePageMutation, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"block_id":"a"})", "missing field `type`"},
      {R"({"type":"rename_block"})",
       "unknown variant: string \"rename_block\", expected one of `insert_block`, "
       "`update_block`, `move_block`, `delete_block` at type"},
      {R"({"type":7})", "invalid type: integer `7`, expected a variant name at type"},
      {R"(["move_block","a",1])",
       "invalid type: sequence, expected internally tagged enum PageMutation"},
      {R"({"type":"update_block"})", "missing field `block`"},
      {R"({"type":"update_block","block":{"id":"a"}})", "missing field `kind` at block"},
      {R"({"type":"move_block","block_id":"a","index":-2})",
       "invalid value: integer `-2`, expected a non-negative integer at index"},
  };
  for (const auto& [input, message] : cases) {
    auto r = decode_page_mutation(json::parse(input));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().message(), message) << input;
  }
}

TEST(DecodeNoteAction, VariantsAndErrors) {
  auto replace = decode_note_action(
      json::parse(R"({"type":"replace_block","block_id":"b","markdown":"# x"})"));
  ASSERT_TRUE(replace);
  EXPECT_EQ(*replace, NoteAction(ReplaceBlockNoteAction{"b", "# x"}));
  // Empty markdown is a valid value; the decoder requires the field, not some text in it.
  auto append = decode_note_action(json::parse(R"({"type":"append","markdown":""})"));
  ASSERT_TRUE(append);
  EXPECT_EQ(*append, NoteAction(AppendNoteAction{""}));
  // Comparing the dumped text pins the key order too. ordered_json keeps insertion order, while
  // plain json sorts its keys and would put "block_id" first.
  EXPECT_EQ(nlohmann::ordered_json(note_action_to_json(*replace)).dump(),
            R"({"type":"replace_block","block_id":"b","markdown":"# x"})");

  auto missing = decode_note_action(json::parse(R"({"type":"insert_after","markdown":"x"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `block_id`");
  // The type must match exactly, so the capitalised "Prepend" is refused.
  EXPECT_FALSE(decode_note_action(json::parse(R"({"type":"Prepend","markdown":"x"})")));
}

}  // namespace
}  // namespace kelmo
