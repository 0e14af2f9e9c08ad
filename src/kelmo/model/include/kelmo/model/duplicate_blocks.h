#pragma once
// Spotting blocks that look duplicated after concurrent edits merged: two block maps with one
// block id, or two different blocks at one position with the same type and text. Nothing is
// repaired; each finding becomes one diagnostic line on standard error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo {

struct DiagnosticBlock {
  std::optional<std::int64_t> position;
  std::string container_id;
  std::string block_id;  // empty when missing
  std::string kind;      // "unknown" when missing
  std::string text;
  std::size_t list_index = 0;
};

struct BlockDuplicateDiagnostic {
  std::optional<std::int64_t> position;
  std::string page_id;
  std::string page_title;
  std::string reason;  // "duplicate_id" or "same_position_and_content"
  std::string first_container_id;
  std::string first_block_id;
  std::string duplicate_container_id;
  std::string duplicate_block_id;
  std::string text_preview;
  std::size_t first_index = 0;
  std::size_t duplicate_index = 0;
  bool operator==(const BlockDuplicateDiagnostic&) const = default;
};

inline constexpr std::size_t kDiagnosticPreviewChars = 80;

BlockDuplicateDiagnostic block_duplicate_diagnostic(
    std::string_view page_id, std::string_view page_title, std::string_view reason,
    const DiagnosticBlock& first, std::size_t first_index, const DiagnosticBlock& duplicate,
    std::size_t duplicate_index);

// `blocks` in list order; the findings refer to places in the display order of the blocks.
std::vector<BlockDuplicateDiagnostic> duplicate_block_diagnostics_for_page(
    std::string_view page_id, std::string_view page_title, std::vector<DiagnosticBlock> blocks);

// Orders the findings of a whole document: by page id, then the two indexes.
void sort_document_diagnostics(std::vector<BlockDuplicateDiagnostic>& diagnostics);

// The line written for one finding, without the line feed.
std::string duplicate_diagnostic_line(const BlockDuplicateDiagnostic& d);

}  // namespace kelmo
