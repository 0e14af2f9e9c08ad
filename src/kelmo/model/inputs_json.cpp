/*
 * Converts page mutations, note actions and the blocks inside them from JSON and back. Decoding
 * starts at the "type" tag, which variant_tag reads; a JsonFields view over the same object then
 * yields the fields, and nested blocks, spans and marks go through their own decoders. The first
 * field that fails ends the decoding, so no half-filled value is returned. Encoding writes ordered
 * JSON with the keys in the order of the assignments and absent values as null.
 */
#include "kelmo/model/inputs.h"
#include "kelmo/model/json_fields.h"
#include "kelmo/model/json_util.h"

namespace kelmo {

using oj = nlohmann::ordered_json;

// The order of the names given to open is part of the format: a mark sent as an array is read by
// position, so ["href", null, null, "x"] gives kind "href" and href "x". Reordering the names
// would change what such arrays mean.
ModelResult<InlineMarkInput> decode_inline_mark_input(const nlohmann::json& j) {
  ZUVO_ASSIGN_OR_RETURN(
      auto f,
      JsonFields::open(j, "InlineMarkInput", {"kind", "target_page_id", "target_title", "href"}));
  InlineMarkInput m;
  ZUVO_ASSIGN_OR_RETURN(m.kind, f.required_string("kind"));
  ZUVO_ASSIGN_OR_RETURN(m.target_page_id, f.optional_string("target_page_id"));
  ZUVO_ASSIGN_OR_RETURN(m.target_title, f.optional_string("target_title"));
  ZUVO_ASSIGN_OR_RETURN(m.href, f.optional_string("href"));
  return m;
}

ModelResult<RichTextSpanInput> decode_rich_text_span_input(const nlohmann::json& j) {
  ZUVO_ASSIGN_OR_RETURN(auto f, JsonFields::open(j, "RichTextSpanInput", {"text", "marks"}));
  RichTextSpanInput s;
  ZUVO_ASSIGN_OR_RETURN(s.text, f.required_string("text"));
  ZUVO_ASSIGN_OR_RETURN(s.marks, f.array_or_empty("marks", decode_inline_mark_input));
  return s;
}

// Only "kind" must be present. A missing or null "text" becomes the empty string, while a missing
// or null "id", "list_level", "checked" or target stays unset.
ModelResult<BlockInput> decode_block_input(const nlohmann::json& j) {
  ZUVO_ASSIGN_OR_RETURN(auto f, JsonFields::open(j, "BlockInput",
                                                 {"id", "kind", "text", "list_level", "rich_text",
                                                  "checked", "target_page_id", "target_title"}));
  BlockInput b;
  ZUVO_ASSIGN_OR_RETURN(b.id, f.optional_string("id"));
  ZUVO_ASSIGN_OR_RETURN(b.kind, f.required_string("kind"));
  ZUVO_ASSIGN_OR_RETURN(b.text, f.string_or_empty("text"));
  // A number over 4294967295 is an error here and is not cut down to 32 bits.
  ZUVO_ASSIGN_OR_RETURN(b.list_level, f.optional_u32("list_level"));
  ZUVO_ASSIGN_OR_RETURN(b.rich_text, f.array_or_empty("rich_text", decode_rich_text_span_input));
  ZUVO_ASSIGN_OR_RETURN(b.checked, f.optional_bool("checked"));
  ZUVO_ASSIGN_OR_RETURN(b.target_page_id, f.optional_string("target_page_id"));
  ZUVO_ASSIGN_OR_RETURN(b.target_title, f.optional_string("target_title"));
  return b;
}

namespace {

// Reads the "type" tag of an internally tagged variant.
ModelResult<std::string> variant_tag(const nlohmann::json& j, std::string_view type_name,
                                     std::initializer_list<std::string_view> variants) {
  // Arrays are turned away here, although JsonFields::open takes them, because the tag can only be
  // found by key.
  if (!j.is_object())
    return invalid_json_type(j, "internally tagged enum " + std::string(type_name));
  auto it = j.find("type");
  if (it == j.end()) return JsonFields::missing("type");
  // within returns a reference to the error it changes, so std::move is needed to move that error
  // into the result instead of copying it.
  if (!it->is_string()) return std::move(invalid_json_type(*it, "a variant name").within("type"));
  const std::string& tag = it->get_ref<const std::string&>();
  for (std::string_view v : variants) {
    if (v == tag) return tag;
  }
  std::string expected;
  for (std::string_view v : variants) {
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(v) + "`";
  }
  ModelError e = ModelError::json("unknown variant: " + describe_json_value(*it) +
                                  ", expected one of " + expected);
  return std::move(e.within("type"));
}

ModelResult<BlockInput> nested_block(const JsonFields& f) {
  return f.required("block", decode_block_input);
}

}  // namespace

ModelResult<PageMutation> decode_page_mutation(const nlohmann::json& j) {
  ZUVO_ASSIGN_OR_RETURN(
      std::string tag, variant_tag(j, "PageMutation",
                                   {"insert_block", "update_block", "move_block", "delete_block"}));
  // No field names are given because variant_tag has already required an object, and the keys of
  // an object are looked up without this list.
  ZUVO_ASSIGN_OR_RETURN(auto f, JsonFields::open(j, "PageMutation", {}));
  if (tag == "insert_block") {
    InsertBlockMutation m;
    ZUVO_ASSIGN_OR_RETURN(m.block, nested_block(f));
    // Any non-negative 64-bit index passes; it is not compared with the length of a page here.
    ZUVO_ASSIGN_OR_RETURN(m.index, f.required_u64("index"));
    return PageMutation(std::move(m));
  }
  if (tag == "update_block") {
    UpdateBlockMutation m;
    ZUVO_ASSIGN_OR_RETURN(m.block, nested_block(f));
    return PageMutation(std::move(m));
  }
  if (tag == "move_block") {
    MoveBlockMutation m;
    ZUVO_ASSIGN_OR_RETURN(m.block_id, f.required_string("block_id"));
    ZUVO_ASSIGN_OR_RETURN(m.index, f.required_u64("index"));
    return PageMutation(std::move(m));
  }
  // variant_tag admits just the four names listed above, so what is left is "delete_block". A name
  // added to that list without a branch of its own would end up here and decode as a deletion.
  DeleteBlockMutation m;
  ZUVO_ASSIGN_OR_RETURN(m.block_id, f.required_string("block_id"));
  return PageMutation(std::move(m));
}

ModelResult<NoteAction> decode_note_action(const nlohmann::json& j) {
  ZUVO_ASSIGN_OR_RETURN(
      std::string tag,
      variant_tag(j, "NoteAction", {"prepend", "append", "replace_block", "insert_after"}));
  ZUVO_ASSIGN_OR_RETURN(auto f, JsonFields::open(j, "NoteAction", {}));
  if (tag == "prepend") {
    PrependNoteAction a;
    ZUVO_ASSIGN_OR_RETURN(a.markdown, f.required_string("markdown"));
    return NoteAction(std::move(a));
  }
  if (tag == "append") {
    AppendNoteAction a;
    ZUVO_ASSIGN_OR_RETURN(a.markdown, f.required_string("markdown"));
    return NoteAction(std::move(a));
  }
  if (tag == "replace_block") {
    ReplaceBlockNoteAction a;
    ZUVO_ASSIGN_OR_RETURN(a.block_id, f.required_string("block_id"));
    ZUVO_ASSIGN_OR_RETURN(a.markdown, f.required_string("markdown"));
    return NoteAction(std::move(a));
  }
  // The tag left over is "insert_after"; as with mutations, a new action name needs its own branch
  // before this point.
  InsertAfterNoteAction a;
  ZUVO_ASSIGN_OR_RETURN(a.block_id, f.required_string("block_id"));
  ZUVO_ASSIGN_OR_RETURN(a.markdown, f.required_string("markdown"));
  return NoteAction(std::move(a));
}

void to_json(oj& j, const InlineMarkInput& v) {
  j = oj::object();
  j["kind"] = v.kind;
  j["target_page_id"] = json_or_null<oj>(v.target_page_id);
  j["target_title"] = json_or_null<oj>(v.target_title);
  j["href"] = json_or_null<oj>(v.href);
}

void to_json(oj& j, const RichTextSpanInput& v) {
  j = oj::object();
  j["text"] = v.text;
  // Each mark is converted by the InlineMarkInput overload above; a span without marks gives an
  // empty array, not null.
  j["marks"] = v.marks;
}

void to_json(oj& j, const BlockInput& v) {
  j = oj::object();
  j["id"] = json_or_null<oj>(v.id);
  j["kind"] = v.kind;
  j["text"] = v.text;
  j["list_level"] = json_or_null<oj>(v.list_level);
  j["rich_text"] = v.rich_text;
  j["checked"] = json_or_null<oj>(v.checked);
  j["target_page_id"] = json_or_null<oj>(v.target_page_id);
  j["target_title"] = json_or_null<oj>(v.target_title);
}

// The tags must stay the same strings that decode_page_mutation accepts, or a written mutation
// could not be read back. get_if gives null for an alternative the variant does not hold, so at
// most one branch fills the object.
oj page_mutation_to_json(const PageMutation& v) {
  oj j = oj::object();
  if (auto* m = std::get_if<InsertBlockMutation>(&v)) {
    j["type"] = "insert_block";
    j["block"] = m->block;
    j["index"] = m->index;
  } else if (auto* m = std::get_if<UpdateBlockMutation>(&v)) {
    j["type"] = "update_block";
    j["block"] = m->block;
  } else if (auto* m = std::get_if<MoveBlockMutation>(&v)) {
    j["type"] = "move_block";
    j["block_id"] = m->block_id;
    j["index"] = m->index;
  } else if (auto* m = std::get_if<DeleteBlockMutation>(&v)) {
    j["type"] = "delete_block";
    j["block_id"] = m->block_id;
  }
  return j;
}

// Mirrors decode_note_action: each branch writes the tag and the fields which that decoder
// requires for it.
oj note_action_to_json(const NoteAction& v) {
  oj j = oj::object();
  if (auto* a = std::get_if<PrependNoteAction>(&v)) {
    j["type"] = "prepend";
    j["markdown"] = a->markdown;
  } else if (auto* a = std::get_if<AppendNoteAction>(&v)) {
    j["type"] = "append";
    j["markdown"] = a->markdown;
  } else if (auto* a = std::get_if<ReplaceBlockNoteAction>(&v)) {
    j["type"] = "replace_block";
    j["block_id"] = a->block_id;
    j["markdown"] = a->markdown;
  } else if (auto* a = std::get_if<InsertAfterNoteAction>(&v)) {
    j["type"] = "insert_after";
    j["block_id"] = a->block_id;
    j["markdown"] = a->markdown;
  }
  return j;
}

}  // namespace kelmo
