#pragma once
// Rules for making one page the index page when documents from several devices meet.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelmo {

inline constexpr std::string_view kIndexPageId = "index";
inline constexpr std::string_view kIndexTitle = "Index";

// A block as the index repair looks at it.
struct BlockContentProbe {
  std::optional<std::string> type;
  std::optional<bool> checked;
  bool has_target_page_id = false;
  bool has_target_title = false;
  std::string text;
};

// Titles never count as content, dividers always do; any other block (even of an unknown or
// missing type) when ticked, linking, or holding non-blank text.
bool block_has_content(const BlockContentProbe& block);

// "Index (old)", or "Index (old) 2", 3, ... : the first that `taken` rejects not.
std::string old_index_title(const std::function<bool(std::string_view)>& taken);

}  // namespace kelmo
