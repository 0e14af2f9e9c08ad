/*
 * Finds suspected duplicate blocks within one page and describes each pair as a diagnostic. The
 * blocks are first put in display order, and "first", "duplicate" and both indexes refer to that
 * order. One pass then pairs blocks by id, and a second compares neighbours by position, kind and
 * text. Separate helpers sort the findings of several pages and format a finding as a log line.
 */
#include "kelmo/model/duplicate_blocks.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

#include "kelmo/model/page_order.h"
#include "kelmo/model/unicode.h"

namespace kelmo {
namespace {

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Counts characters as next_char steps over them, not bytes; a text shorter than n is returned
  // whole.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_char(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace

BlockDuplicateDiagnostic block_duplicate_diagnostic(
    std::string_view page_id, std::string_view page_title, std::string_view reason,
    const DiagnosticBlock& first, std::size_t first_index, const DiagnosticBlock& duplicate,
    std::size_t duplicate_index) {
  BlockDuplicateDiagnostic d;
  // The finding has a position only when both blocks share it: one id at positions 2 and 5 leaves
  // it unset.
  if (first.position && duplicate.position && *first.position == *duplicate.position) {
    d.position = first.position;
  }
  d.page_id = std::string(page_id);
  d.page_title = std::string(page_title);
  d.reason = std::string(reason);
  d.first_container_id = first.container_id;
  d.first_block_id = first.block_id;
  d.duplicate_container_id = duplicate.container_id;
  d.duplicate_block_id = duplicate.block_id;
  // The preview falls back to the first block because blocks paired by id may differ in text, and
  // the duplicate's may be blank.
  const std::string& preview_source = is_blank(duplicate.text) ? first.text : duplicate.text;
  d.text_preview = first_chars(preview_source, kDiagnosticPreviewChars);
  d.first_index = first_index;
  d.duplicate_index = duplicate_index;
  return d;
}

std::vector<BlockDuplicateDiagnostic> duplicate_block_diagnostics_for_page(
    std::string_view page_id, std::string_view page_title, std::vector<DiagnosticBlock> blocks) {
  std::vector<BlockOrderKey> keys;
  keys.reserve(blocks.size());
  for (const DiagnosticBlock& b : blocks)
    keys.push_back({b.position, b.list_index, b.container_id});
  std::vector<DiagnosticBlock> sorted;
  sorted.reserve(blocks.size());
  // The indexes refer to blocks, which keys follows entry by entry. Each block is moved out, so an
  // index must not come up twice.
  for (std::size_t i : display_order(keys)) sorted.push_back(std::move(blocks[i]));

  std::vector<BlockDuplicateDiagnostic> out;
  // The map's keys point into the strings of sorted, which must not change while the map is in
  // use.
  std::unordered_map<std::string_view, std::size_t> first_seen;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string& id = sorted[i].block_id;
    // Blocks without an id would otherwise count as duplicates of one another.
    if (id.empty()) continue;
    // emplace keeps the earliest index, so one id at 0, 2 and 5 gives the pairs (0, 2) and (0, 5).
    auto [it, inserted] = first_seen.emplace(id, i);
    if (!inserted) {
      out.push_back(block_duplicate_diagnostic(page_id, page_title, "duplicate_id",
                                               sorted[it->second], it->second, sorted[i], i));
    }
  }
  std::set<std::pair<std::string_view, std::string_view>> reported;
  for (const auto& d : out) reported.emplace(d.first_container_id, d.duplicate_container_id);
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    const DiagnosticBlock& a = sorted[i];
    const DiagnosticBlock& b = sorted[i + 1];
    if (reported.count({a.container_id, b.container_id})) continue;
    // Two missing positions do not count as equal, and blank texts are passed over, so a row of
    // empty paragraphs yields no finding here.
    if (a.position && b.position && *a.position == *b.position && a.block_id != b.block_id &&
        a.kind == b.kind && !is_blank(a.text) && a.text == b.text) {
      out.push_back(block_duplicate_diagnostic(page_id, page_title, "same_position_and_content", a,
                                               i, b, i + 1));
    }
  }
  return out;
}

void sort_document_diagnostics(std::vector<BlockDuplicateDiagnostic>& diagnostics) {
  std::stable_sort(diagnostics.begin(), diagnostics.end(),
                   [](const BlockDuplicateDiagnostic& a, const BlockDuplicateDiagnostic& b) {
                     return std::tie(a.page_id, a.first_index, a.duplicate_index) <
                            std::tie(b.page_id, b.first_index, b.duplicate_index);
                   });
}

std::string duplicate_diagnostic_line(const BlockDuplicateDiagnostic& d) {
  // The title, preview, position and indexes are left out of the line.
  return "[kelmo] duplicate block diagnostic page_id=" + d.page_id + " reason=" + d.reason +
         " first_block_id=" + d.first_block_id + " first_container_id=" + d.first_container_id +
         " duplicate_block_id=" + d.duplicate_block_id +
         " duplicate_container_id=" + d.duplicate_container_id;
}

}  // namespace kelmo
