#pragma once
// The workspace the bridge benchmarks work on, built through the core API.

#include <string>

#include "kelmo/core/doc_schema.h"
#include "kelmo/core/workspace.h"
#include "kelmo/model/uuid.h"

namespace kelmo::bench {

// Adds pages "Page number N", each with its title block, an opening paragraph and paragraphs up
// to `blocks_per_page` blocks, all under random ids, and commits once. Returns the id of the
// middle page.
inline std::string fill_bench_pages(KelmoWorkspace& ws, int pages, int blocks_per_page) {
  std::string middle_page_id;
  auto all = ws.pages();
  for (int p = 0; p < pages; ++p) {
    const std::string id = uuid_v4().value();
    if (p == pages / 2) middle_page_id = id;
    auto page = insert_page_with_id(all, id, "Page number " + std::to_string(p)).value();
    // insert_page_with_id wrote the title block and one empty paragraph.
    auto first_paragraph = collect_ordered_blocks(blocks(page).value()).value()[1];
    block_text(first_paragraph.block)
        .value()
        .insert(0, "Opening line of page " + std::to_string(p) + " about topic " +
                       std::to_string(p % 97))
        .value();
    for (int b = 2; b < blocks_per_page; ++b) {
      auto block = append_block(page, BlockKind::Paragraph).value();
      block_text(block)
          .value()
          .insert(0, "Some words in block " + std::to_string(b) + " of page " + std::to_string(p))
          .value();
    }
  }
  ws.doc().commit();
  return middle_page_id;
}

}  // namespace kelmo::bench
