#pragma once
// Summaries and views of a page from its fields as read from the document.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/model/model_error.h"
#include "kelmo/model/views.h"

namespace kelmo {

// A page map as read leniently: fields that are missing or not strings are absent.
struct PageFields {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> slug;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// Fails with InvalidShape "page missing id" / "page missing title"; the slug defaults to
// "untitled" and updated_at to "".
ModelResult<PageSummary> page_summary(const PageFields& page);

// The view of a page whose blocks are already rendered in display order; computes the revision.
ModelResult<PageView> page_view(const PageFields& page, std::vector<BlockView> blocks);

struct PageTitle {
  std::string title;
  std::string slug;
};
// The title a page takes from its first title block (or keeps, or "Untitled"), cleaned, and its
// slug.
PageTitle page_title_from_blocks(const std::optional<std::string>& first_title_block_text,
                                 const std::optional<std::string>& current_title);

}  // namespace kelmo
