/*
 * Builds block inputs from views or plain text, and reads an input's content back as spans or as
 * one string. Both readers prefer the spans to the plain text, so joining the spans from
 * rich_text_from_input always gives the string from block_text_from_input.
 */
#include "kelmo/model/block_input.h"

namespace kelmo {

std::vector<RichTextSpanInput> rich_text_from_input(const BlockInput& input) {
  if (!input.rich_text.empty()) return input.rich_text;
  // An empty text still yields one empty span, so the result is never an empty list.
  return {RichTextSpanInput{input.text, {}}};
}

std::string block_text_from_input(const BlockInput& input) {
  if (input.rich_text.empty()) return input.text;
  std::string text;
  for (const auto& span : input.rich_text) text += span.text;
  return text;
}

RichTextSpanInput span_input_from_view(const RichTextSpanView& span) {
  RichTextSpanInput out;
  out.text = span.text;
  for (const auto& m : span.marks) {
    out.marks.push_back({m.kind, m.target_page_id, m.target_title, m.href});
  }
  return out;
}

BlockInput block_view_as_input(const BlockView& view) {
  BlockInput in;
  in.id = view.id;
  in.kind = view.kind;
  in.text = view.text;
  in.list_level = view.list_level;
  // Once a span is copied, block_text_from_input reads the spans and ignores the text set above.
  for (const auto& span : view.rich_text) in.rich_text.push_back(span_input_from_view(span));
  in.checked = view.checked;
  in.target_page_id = view.target_page_id;
  in.target_title = view.target_title;
  return in;
}

BlockInput text_block_input(BlockKind kind, std::string_view text) {
  BlockInput in;
  in.kind = std::string(storage_name(kind));
  in.text = std::string(text);
  return in;
}

}  // namespace kelmo
