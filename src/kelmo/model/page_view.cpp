/*
 * Builds page summaries and full page views from page fields, and derives a page's title and slug
 * from its title block. A page without id or title is an error, while a missing slug or time gets
 * a default.
 */
#include "kelmo/model/page_view.h"

#include "kelmo/model/revision.h"
#include "kelmo/model/slugify.h"
#include "kelmo/model/title.h"

namespace kelmo {

ModelResult<PageSummary> page_summary(const PageFields& page) {
  if (!page.id) return ModelError::invalid_shape("page missing id");
  if (!page.title) return ModelError::invalid_shape("page missing title");
  return PageSummary{*page.id, *page.title, page.slug.value_or("untitled"),
                     page.updated_at.value_or("")};
}

ModelResult<PageView> page_view(const PageFields& page, std::vector<BlockView> blocks) {
  ZUVO_ASSIGN_OR_RETURN(PageSummary summary, page_summary(page));
  // The revision is computed while blocks still holds its content; the return below moves it away.
  ZUVO_ASSIGN_OR_RETURN(std::string revision, revision_for_blocks(blocks));
  return PageView{std::move(summary.id),
                  std::move(summary.title),
                  std::move(summary.slug),
                  page.created_at.value_or(""),
                  std::move(summary.updated_at),
                  std::move(revision),
                  std::move(blocks)};
}

PageTitle page_title_from_blocks(const std::optional<std::string>& first_title_block_text,
                                 const std::optional<std::string>& current_title) {
  // A title block's text wins even when empty, and clean_title then gives kUntitled, not
  // current_title. The chosen string is a temporary copy, which the reference keeps alive.
  const std::string& text = first_title_block_text ? *first_title_block_text
                            : current_title        ? *current_title
                                                   : std::string(kUntitled);
  std::string title = clean_title(text);
  std::string slug = slugify(title);
  return {std::move(title), std::move(slug)};
}

}  // namespace kelmo
