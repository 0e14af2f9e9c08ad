/*
 * Writes block input from the model layer into the document's block maps. An edit enters through
 * update_existing_block_if_changed, which compares the rendered block with the input and calls
 * update_block only when they differ. update_block sets the id, type and kind keys, then the text,
 * and last hands the spans to reconcile_marks. That order matters because marks are placed by
 * position in the finished text. Links without a target id go through resolve_page_link, so
 * writing a block can also create a page.
 */
#include "kelmo/core/workspace.h"
#include "kelmo/model/block_input.h"
#include "kelmo/model/block_kind.h"
#include "kelmo/model/mark_reconcile.h"
#include "kelmo/model/page_edits.h"
#include "kelmo/model/page_links.h"
#include "kelmo/model/title.h"
#include "kelmo/model/unicode.h"
#include "kelmo/model/uuid.h"

namespace kelmo {

KelmoResult<nlohmann::json> KelmoWorkspace::page_link_mark_value(
    const std::optional<std::string>& target_id, const std::string& title) {
  if (target_id) {
    // A known page is stored as its bare id. An id that names no page is kept together with the
    // title, and no page is created for it.
    if (page_map(*target_id)) return nlohmann::json(*target_id);
    return unresolved_page_link_value(*target_id, title);
  }
  ZUVO_ASSIGN_OR_RETURN(PageSummary resolved, resolve_page_link(title));
  return nlohmann::json(resolved.id);
}

KelmoResult<void> KelmoWorkspace::reconcile_marks(zuvo::ZuvoText& text,
                                                  std::span<const RichTextSpanInput> spans) {
  // The spans must spell out exactly the text already in `text`, since both mark lists are matched
  // by position. Every link is resolved here, so a failing one returns before any mark is touched.
  ZUVO_ASSIGN_OR_RETURN(
      CharMarks desired,
      desired_char_marks(spans, [this](const PageLinkTarget& target) {
        return page_link_mark_value(target.target_page_id, target.title);
      }));
  const CharMarks current = current_char_marks(text_runs(text));
  for (const MarkEdit& edit : plan_mark_edits(current, desired)) {
    const auto start = static_cast<std::uint32_t>(edit.start);
    const auto end = static_cast<std::uint32_t>(edit.end);
    const std::string_view key = mark_key_name(edit.key);
    if (edit.op == MarkEdit::Op::Unmark) {
      ZUVO_TRY(into_kelmo(text.unmark(start, end, key)));
    } else {
      ZUVO_TRY(into_kelmo(text.mark(start, end, key, zuvo_value_from_json(edit.value))));
    }
  }
  return {};
}

KelmoResult<void> KelmoWorkspace::update_block(zuvo::ZuvoMap block, const BlockInput& input) {
  const std::optional<BlockKind> kind = block_kind_from_storage(input.kind);
  const std::string type = canonical_kind_name(input.kind);
  std::string id;
  // Input without a usable id gives the block a new one, replacing any id it had.
  if (auto trimmed = trimmed_block_id(input)) {
    id = *trimmed;
  } else {
    ZUVO_ASSIGN_OR_RETURN(id, from_model(uuid_v4()));
  }
  ZUVO_TRY(into_kelmo(block.insert("id", id)));
  ZUVO_TRY(into_kelmo(block.insert("type", type)));

  bool plain_page_link = false;
  if (kind) {
    for (const char* key : {"checked", "list_level", "target_page_id", "target_title"}) {
      if (block.get(key)) ZUVO_TRY(into_kelmo(block.delete_(key)));
    }
    const auto level = static_cast<std::int64_t>(input.list_level.value_or(0));
    switch (*kind) {
      case BlockKind::BulletedListItem:
      case BlockKind::NumberedListItem:
        ZUVO_TRY(into_kelmo(block.insert("list_level", level)));
        break;
      case BlockKind::Todo:
        ZUVO_TRY(into_kelmo(block.insert("checked", input.checked.value_or(false))));
        ZUVO_TRY(into_kelmo(block.insert("list_level", level)));
        break;
      case BlockKind::PageLink: {
        plain_page_link = true;
        // With a target_title of "  " and the text "Plan", the title comes from "Plan".
        const std::string title =
            clean_title(input.target_title && !is_blank(*input.target_title)
                            ? std::string_view(*input.target_title)
                            : std::string_view(input.text));
        if (input.target_page_id) {
          ZUVO_TRY(into_kelmo(block.insert("target_page_id", *input.target_page_id)));
          // The title is stored only while the id names no page; otherwise the page supplies it.
          if (page_map(*input.target_page_id)) {
            if (block.get("target_title")) ZUVO_TRY(into_kelmo(block.delete_("target_title")));
          } else {
            ZUVO_TRY(into_kelmo(block.insert("target_title", title)));
          }
        } else {
          ZUVO_ASSIGN_OR_RETURN(PageSummary resolved, resolve_page_link(title));
          ZUVO_TRY(into_kelmo(block.insert("target_page_id", resolved.id)));
          if (block.get("target_title")) ZUVO_TRY(into_kelmo(block.delete_("target_title")));
        }
        break;
      }
      default:
        break;
    }
  }

  // A page link holds its title in its target keys, not in its text.
  std::vector<RichTextSpanInput> spans;
  // For a page link the spans stay empty, so the steps below clear leftover text and marks.
  if (!plain_page_link) spans = rich_text_from_input(input);
  std::string new_text;
  for (const auto& span : spans) new_text += span.text;
  ZUVO_ASSIGN_OR_RETURN(zuvo::ZuvoText text, block_text(block));
  ZUVO_TRY(replace_text_minimal(text, new_text));
  return reconcile_marks(text, spans);
}

KelmoResult<void> KelmoWorkspace::update_existing_block_if_changed(const zuvo::ZuvoMap& block,
                                                                   const BlockInput& input) {
  ZUVO_ASSIGN_OR_RETURN(BlockView view, block_view(pages(), block));
  // Returning here leaves the document without a needless change.
  if (block_input_matches_view(view, input)) return {};
  return update_block(block, input);
}

}  // namespace kelmo
