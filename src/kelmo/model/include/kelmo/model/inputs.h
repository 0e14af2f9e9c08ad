#pragma once
// Values the host sends: block content, granular page mutations and note actions, with decoders
// that accept hostile JSON (every failure is a Json error naming the field, never an exception).
//
// Structs decode from an object (unknown keys ignored, optional keys missing or null) or from an
// array holding the values in field order. Tagged variants decode from an object whose "type"
// names the variant.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelmo/model/model_error.h"

namespace kelmo {

struct InlineMarkInput {
  std::string kind;
  std::optional<std::string> target_page_id;
  std::optional<std::string> target_title;
  std::optional<std::string> href;
  bool operator==(const InlineMarkInput&) const = default;
};

struct RichTextSpanInput {
  std::string text;
  std::vector<InlineMarkInput> marks;
  bool operator==(const RichTextSpanInput&) const = default;
};

struct BlockInput {
  std::optional<std::string> id;
  std::string kind;
  std::string text;
  std::optional<std::uint32_t> list_level;
  std::vector<RichTextSpanInput> rich_text;
  std::optional<bool> checked;
  std::optional<std::string> target_page_id;
  std::optional<std::string> target_title;
  bool operator==(const BlockInput&) const = default;
};

struct InsertBlockMutation {
  BlockInput block;
  std::uint64_t index = 0;
  bool operator==(const InsertBlockMutation&) const = default;
};
struct UpdateBlockMutation {
  BlockInput block;
  bool operator==(const UpdateBlockMutation&) const = default;
};
struct MoveBlockMutation {
  std::string block_id;
  std::uint64_t index = 0;
  bool operator==(const MoveBlockMutation&) const = default;
};
struct DeleteBlockMutation {
  std::string block_id;
  bool operator==(const DeleteBlockMutation&) const = default;
};
using PageMutation =
    std::variant<InsertBlockMutation, UpdateBlockMutation, MoveBlockMutation, DeleteBlockMutation>;

struct PrependNoteAction {
  std::string markdown;
  bool operator==(const PrependNoteAction&) const = default;
};
struct AppendNoteAction {
  std::string markdown;
  bool operator==(const AppendNoteAction&) const = default;
};
struct ReplaceBlockNoteAction {
  std::string block_id;
  std::string markdown;
  bool operator==(const ReplaceBlockNoteAction&) const = default;
};
struct InsertAfterNoteAction {
  std::string block_id;
  std::string markdown;
  bool operator==(const InsertAfterNoteAction&) const = default;
};
using NoteAction = std::variant<PrependNoteAction, AppendNoteAction, ReplaceBlockNoteAction,
                                InsertAfterNoteAction>;

ModelResult<InlineMarkInput> decode_inline_mark_input(const nlohmann::json& j);
ModelResult<RichTextSpanInput> decode_rich_text_span_input(const nlohmann::json& j);
ModelResult<BlockInput> decode_block_input(const nlohmann::json& j);
ModelResult<PageMutation> decode_page_mutation(const nlohmann::json& j);
ModelResult<NoteAction> decode_note_action(const nlohmann::json& j);

// Serialised forms (every key present, absent values as null), for clients and tests.
void to_json(nlohmann::ordered_json& j, const InlineMarkInput& v);
void to_json(nlohmann::ordered_json& j, const RichTextSpanInput& v);
void to_json(nlohmann::ordered_json& j, const BlockInput& v);
nlohmann::ordered_json page_mutation_to_json(const PageMutation& v);
nlohmann::ordered_json note_action_to_json(const NoteAction& v);

}  // namespace kelmo
