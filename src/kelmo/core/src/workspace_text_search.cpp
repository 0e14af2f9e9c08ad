// Full-text search and backlinks, over an index kept as the document changes.

#include "kelmo/core/workspace.h"
#include "text_index.h"

namespace kelmo {

// Answers searches and backlink queries from one index per workspace, created on first use. Both
// queries go through text_index(), which commits pending edits and refreshes the index before
// returning a reference to it.
PageTextIndex& KelmoWorkspace::text_index() {
  if (!text_index_) text_index_ = std::make_shared<PageTextIndex>();
  doc_.commit();
  text_index_->refresh(doc_);
  return *text_index_;
}

std::vector<TextSearchResult> KelmoWorkspace::search_text(std::string_view query,
                                                          std::optional<std::size_t> limit) {
  const PageTextIndex& index = text_index();
  return kelmo::search_text(index.pages(), query, limit,
                            [&](std::string_view id) -> std::optional<std::string> {
                              // An id that is not indexed yields no title.
                              if (const IndexedPage* page = index.find(id)) {
                                return page->summary.title;
                              }
                              return std::nullopt;
                            });
}

KelmoResult<std::vector<Backlink>> KelmoWorkspace::backlinks(std::string_view page_id) {
  // Only success matters here: a rejected page id returns its error before the index is refreshed.
  ZUVO_TRY(page_map(page_id));
  return find_backlinks(text_index().pages(), page_id);
}

}  // namespace kelmo
