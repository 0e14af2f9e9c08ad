#pragma once
// Values the workspace sends to the host. Their JSON forms list the keys in field order and carry
// every key, absent values as null; the revision of a page hashes exactly this form of its blocks.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelmo {

struct PageSummary {
  std::string id;
  std::string title;
  std::string slug;
  std::string updated_at;
  bool operator==(const PageSummary&) const = default;
};

struct InlineMarkView {
  std::string kind;  // "inline_code", "page_link" or "href"
  std::optional<std::string> target_page_id;
  std::optional<std::string> target_title;
  std::optional<std::string> href;
  bool operator==(const InlineMarkView&) const = default;
};

struct RichTextSpanView {
  std::string text;
  std::vector<InlineMarkView> marks;
  bool operator==(const RichTextSpanView&) const = default;
};

struct BlockView {
  std::string id;
  std::string kind;
  std::string text;
  std::optional<std::uint32_t> list_level;
  std::vector<RichTextSpanView> rich_text;
  std::optional<bool> checked;
  std::optional<std::string> target_page_id;
  std::optional<std::string> target_title;
  bool operator==(const BlockView&) const = default;
};

struct PageView {
  std::string id;
  std::string title;
  std::string slug;
  std::string created_at;
  std::string updated_at;
  std::string revision;
  std::vector<BlockView> blocks;
  bool operator==(const PageView&) const = default;
};

struct WorkspaceView {
  std::string workspace_id;
  std::string index_page_id;
  std::vector<PageSummary> all_pages;
  std::vector<PageSummary> recent_pages;
  PageView current_page;
  bool operator==(const WorkspaceView&) const = default;
};

struct NoteBlock {
  std::string id;
  std::string kind;
  std::string text;
  std::string markdown;
  std::optional<bool> checked;
  bool operator==(const NoteBlock&) const = default;
};

struct NoteSnapshot {
  std::string id;
  std::string title;
  std::string updated_at;
  std::string revision;
  std::string markdown;
  std::vector<NoteBlock> blocks;
  bool operator==(const NoteSnapshot&) const = default;
};

// Half-open range of character offsets.
struct SearchMatchRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SearchMatchRange&) const = default;
};

struct PageSearchResult {
  std::string id;
  std::string title;
  std::string slug;
  std::string updated_at;
  std::string body_first_line;
  std::optional<SearchMatchRange> title_match;
  std::optional<SearchMatchRange> body_match;
  bool operator==(const PageSearchResult&) const = default;
};

// Conversions used by nlohmann's `ordered_json j = value;` (fields in declaration order, as
// revisions hash them) and `nlohmann::json j = value;` (keys sorted, as command answers and
// events send them). Both forms are written by one definition, so they hold the same values.
void to_json(nlohmann::ordered_json& j, const PageSummary& v);
void to_json(nlohmann::ordered_json& j, const InlineMarkView& v);
void to_json(nlohmann::ordered_json& j, const RichTextSpanView& v);
void to_json(nlohmann::ordered_json& j, const BlockView& v);
void to_json(nlohmann::ordered_json& j, const PageView& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceView& v);
void to_json(nlohmann::ordered_json& j, const NoteBlock& v);
void to_json(nlohmann::ordered_json& j, const NoteSnapshot& v);
void to_json(nlohmann::ordered_json& j, const SearchMatchRange& v);
void to_json(nlohmann::ordered_json& j, const PageSearchResult& v);

void to_json(nlohmann::json& j, const PageSummary& v);
void to_json(nlohmann::json& j, const InlineMarkView& v);
void to_json(nlohmann::json& j, const RichTextSpanView& v);
void to_json(nlohmann::json& j, const BlockView& v);
void to_json(nlohmann::json& j, const PageView& v);
void to_json(nlohmann::json& j, const WorkspaceView& v);
void to_json(nlohmann::json& j, const NoteBlock& v);
void to_json(nlohmann::json& j, const NoteSnapshot& v);
void to_json(nlohmann::json& j, const SearchMatchRange& v);
void to_json(nlohmann::json& j, const PageSearchResult& v);

// The sorted-key text of page summaries, kept by page id, so that writing the same list again
// costs a comparison per page. Summaries that one written view did not use are dropped after it.
class SummaryTexts {
 public:
  // The text of `summary`, written now unless the text kept for its id is of an equal summary.
  const std::string& text_of(const PageSummary& summary);
  void start_view() { ++view_; }
  void finish_view();

 private:
  struct Entry {
    PageSummary summary;
    std::string text;
    std::uint64_t view = 0;  // the last view that used it
  };
  std::unordered_map<std::string, Entry> by_id_;
  std::uint64_t view_ = 0;
};

// The text of `view` as a command answer: byte for byte nlohmann::json(view).dump(), throwing
// what that throws (a string that is not UTF-8), with the page summaries' text from `summaries`.
std::string sorted_json_text(const WorkspaceView& view, SummaryTexts& summaries);

}  // namespace kelmo
