/*
 * Turns the view structs into JSON, and a whole workspace into text without dumping unchanged page
 * summaries again. One set of field writers serves both nlohmann object types, which differ in key
 * order. The workspace text is joined by hand from separately dumped values, with each summary's
 * text taken from a cache keyed by page id. Every pass over the cache is bracketed: start it,
 * fetch the summaries of both lists, then drop the entries that the pass did not touch.
 */
#include "kelmo/model/json_util.h"
#include "kelmo/model/views.h"

namespace kelmo {

namespace {

template <typename J>
void fill(J& j, const PageSummary& v) {
  // Replaces whatever j held, so no old keys survive. With ordered_json the order of the
  // assignments below is the order of the output.
  j = J::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["slug"] = v.slug;
  j["updated_at"] = v.updated_at;
}

template <typename J>
void fill(J& j, const InlineMarkView& v) {
  j = J::object();
  j["kind"] = v.kind;
  // The key is assigned unconditionally, so it is present in the output whether or not the mark
  // has a target.
  j["target_page_id"] = json_or_null<J>(v.target_page_id);
  j["target_title"] = json_or_null<J>(v.target_title);
  j["href"] = json_or_null<J>(v.href);
}

template <typename J>
void fill(J& j, const RichTextSpanView& v) {
  j = J::object();
  j["text"] = v.text;
  j["marks"] = v.marks;
}

template <typename J>
void fill(J& j, const BlockView& v) {
  j = J::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["text"] = v.text;
  j["list_level"] = json_or_null<J>(v.list_level);
  j["rich_text"] = v.rich_text;
  j["checked"] = json_or_null<J>(v.checked);
  j["target_page_id"] = json_or_null<J>(v.target_page_id);
  j["target_title"] = json_or_null<J>(v.target_title);
}

template <typename J>
void fill(J& j, const PageView& v) {
  j = J::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["slug"] = v.slug;
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
  j["revision"] = v.revision;
  j["blocks"] = v.blocks;
}

template <typename J>
void fill(J& j, const WorkspaceView& v) {
  j = J::object();
  j["workspace_id"] = v.workspace_id;
  j["index_page_id"] = v.index_page_id;
  j["all_pages"] = v.all_pages;
  j["recent_pages"] = v.recent_pages;
  j["current_page"] = v.current_page;
}

template <typename J>
void fill(J& j, const NoteBlock& v) {
  j = J::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["text"] = v.text;
  j["markdown"] = v.markdown;
  j["checked"] = json_or_null<J>(v.checked);
}

template <typename J>
void fill(J& j, const NoteSnapshot& v) {
  j = J::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["updated_at"] = v.updated_at;
  j["revision"] = v.revision;
  j["markdown"] = v.markdown;
  j["blocks"] = v.blocks;
}

template <typename J>
void fill(J& j, const SearchMatchRange& v) {
  j = J::object();
  j["start"] = v.start;
  j["end"] = v.end;
}

template <typename J>
void fill(J& j, const PageSearchResult& v) {
  j = J::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["slug"] = v.slug;
  j["updated_at"] = v.updated_at;
  j["body_first_line"] = v.body_first_line;
  j["title_match"] = json_or_null<J>(v.title_match);
  j["body_match"] = json_or_null<J>(v.body_match);
}

}  // namespace

// These overloads sit in the namespace of the view types because nlohmann finds to_json by
// argument-dependent lookup. Here keys keep the order of fill: id, title, slug, updated_at.
void to_json(nlohmann::ordered_json& j, const PageSummary& v) { fill(j, v); }
void to_json(nlohmann::ordered_json& j, const InlineMarkView& v) { fill(j, v); }
void to_json(nlohmann::ordered_json& j, const RichTextSpanView& v) { fill(j, v); }
void to_json(nlohmann::ordered_json& j, const BlockView& v) { fill(j, v); }
void to_json(nlohmann::ordered_json& j, const PageView& v) { fill(j, v); }
void to_json(nlohmann::ordered_json& j, const WorkspaceView& v) { fill(j, v); }
void to_json(nlohmann::ordered_json& j, const NoteBlock& v) { fill(j, v); }
void to_json(nlohmann::ordered_json& j, const NoteSnapshot& v) { fill(j, v); }
void to_json(nlohmann::ordered_json& j, const SearchMatchRange& v) { fill(j, v); }
void to_json(nlohmann::ordered_json& j, const PageSearchResult& v) { fill(j, v); }

// The same fields, but nlohmann::json sorts its keys, so a summary reads id, slug, title,
// updated_at. The cached texts use this form.
void to_json(nlohmann::json& j, const PageSummary& v) { fill(j, v); }
void to_json(nlohmann::json& j, const InlineMarkView& v) { fill(j, v); }
void to_json(nlohmann::json& j, const RichTextSpanView& v) { fill(j, v); }
void to_json(nlohmann::json& j, const BlockView& v) { fill(j, v); }
void to_json(nlohmann::json& j, const PageView& v) { fill(j, v); }
void to_json(nlohmann::json& j, const WorkspaceView& v) { fill(j, v); }
void to_json(nlohmann::json& j, const NoteBlock& v) { fill(j, v); }
void to_json(nlohmann::json& j, const NoteSnapshot& v) { fill(j, v); }
void to_json(nlohmann::json& j, const SearchMatchRange& v) { fill(j, v); }
void to_json(nlohmann::json& j, const PageSearchResult& v) { fill(j, v); }

// Returns the cached text when the stored summary equals this one in full, otherwise dumps it
// again. A later call with the same id but other fields rewrites that text, so use the result
// before calling again.
const std::string& SummaryTexts::text_of(const PageSummary& summary) {
  auto it = by_id_.find(summary.id);
  if (it == by_id_.end() || !(it->second.summary == summary)) {
    // Written first, so that a refused string leaves nothing behind.
    std::string text = nlohmann::json(summary).dump();
    // Only an unknown id gets a new entry; a changed page overwrites its own in place.
    if (it == by_id_.end()) it = by_id_.try_emplace(summary.id).first;
    it->second.summary = summary;
    it->second.text = std::move(text);
  }
  // Stamped on cache hits too, or finish_view would erase an entry that is still in use.
  it->second.view = view_;
  return it->second.text;
}

void SummaryTexts::finish_view() {
  // Entries with another stamp belong to pages that this pass did not list.
  std::erase_if(by_id_, [&](const auto& entry) { return entry.second.view != view_; });
}

namespace {

void append_summaries(std::string& out, const std::vector<PageSummary>& list, SummaryTexts& texts) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes before every element but the first, so an empty list gives [].
    if (i > 0) out += ',';
    out += texts.text_of(list[i]);
  }
  out += ']';
}

}  // namespace

// The keys in the order that nlohmann::json (an ordered map) writes them, each value written by
// the same writer, so the bytes, and the first string refused, are those of the whole dump.
std::string sorted_json_text(const WorkspaceView& view, SummaryTexts& summaries) {
  summaries.start_view();
  std::string out;
  // Only a size estimate: 10 pages plus 5 recent ones reserve 128 * 15 + 4096 = 6016 bytes, and
  // the string still grows if needed.
  out.reserve(128 * (view.all_pages.size() + view.recent_pages.size()) + 4096);
  // The keys are spelled out here, so one added to the WorkspaceView fill must also be added here,
  // at its sorted place.
  out += R"({"all_pages":)";
  append_summaries(out, view.all_pages, summaries);
  out += R"(,"current_page":)";
  out += nlohmann::json(view.current_page).dump();
  out += R"(,"index_page_id":)";
  out += nlohmann::json(view.index_page_id).dump();
  out += R"(,"recent_pages":)";
  // A recent page whose summary equals its entry in all_pages reuses the text dumped above.
  append_summaries(out, view.recent_pages, summaries);
  out += R"(,"workspace_id":)";
  out += nlohmann::json(view.workspace_id).dump();
  out += '}';
  // Must follow both lists, or entries used only by recent_pages would be dropped. If a dump
  // throws, this is skipped and stale entries stay until a later call completes.
  summaries.finish_view();
  return out;
}

}  // namespace kelmo
