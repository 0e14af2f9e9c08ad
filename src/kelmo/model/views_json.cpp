#include "kelmo/model/json_util.h"
#include "kelmo/model/views.h"

namespace kelmo {

using oj = nlohmann::ordered_json;

void to_json(oj& j, const PageSummary& v) {
  j = oj::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["slug"] = v.slug;
  j["updated_at"] = v.updated_at;
}

void to_json(oj& j, const InlineMarkView& v) {
  j = oj::object();
  j["kind"] = v.kind;
  j["target_page_id"] = json_or_null<oj>(v.target_page_id);
  j["target_title"] = json_or_null<oj>(v.target_title);
  j["href"] = json_or_null<oj>(v.href);
}

void to_json(oj& j, const RichTextSpanView& v) {
  j = oj::object();
  j["text"] = v.text;
  j["marks"] = v.marks;
}

void to_json(oj& j, const BlockView& v) {
  j = oj::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["text"] = v.text;
  j["list_level"] = json_or_null<oj>(v.list_level);
  j["rich_text"] = v.rich_text;
  j["checked"] = json_or_null<oj>(v.checked);
  j["target_page_id"] = json_or_null<oj>(v.target_page_id);
  j["target_title"] = json_or_null<oj>(v.target_title);
}

void to_json(oj& j, const PageView& v) {
  j = oj::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["slug"] = v.slug;
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
  j["revision"] = v.revision;
  j["blocks"] = v.blocks;
}

void to_json(oj& j, const WorkspaceView& v) {
  j = oj::object();
  j["workspace_id"] = v.workspace_id;
  j["index_page_id"] = v.index_page_id;
  j["all_pages"] = v.all_pages;
  j["recent_pages"] = v.recent_pages;
  j["current_page"] = v.current_page;
}

void to_json(oj& j, const NoteBlock& v) {
  j = oj::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["text"] = v.text;
  j["markdown"] = v.markdown;
  j["checked"] = json_or_null<oj>(v.checked);
}

void to_json(oj& j, const NoteSnapshot& v) {
  j = oj::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["updated_at"] = v.updated_at;
  j["revision"] = v.revision;
  j["markdown"] = v.markdown;
  j["blocks"] = v.blocks;
}

void to_json(oj& j, const SearchMatchRange& v) {
  j = oj::object();
  j["start"] = v.start;
  j["end"] = v.end;
}

void to_json(oj& j, const PageSearchResult& v) {
  j = oj::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["slug"] = v.slug;
  j["updated_at"] = v.updated_at;
  j["body_first_line"] = v.body_first_line;
  j["title_match"] = json_or_null<oj>(v.title_match);
  j["body_match"] = json_or_null<oj>(v.body_match);
}

}  // namespace kelmo
