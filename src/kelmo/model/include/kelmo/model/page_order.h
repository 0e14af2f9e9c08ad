#pragma once
// Orderings of pages and blocks that every reader shares.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/model/views.h"

namespace kelmo {

inline constexpr std::size_t kRecentPagesLimit = 16;

// The index page first, then the others by lower-cased title; equal titles keep their order.
void sort_page_list(std::vector<PageSummary>& pages, std::string_view index_page_id);
// By updated_at descending, then lower-cased title; the first 16.
std::vector<PageSummary> recent_page_list(std::vector<PageSummary> pages);

// What decides where a block is shown: its "position" when it is a 64-bit integer (else its list
// index), then its list index, then `tie` (the block id, or the container id) bytewise.
struct BlockOrderKey {
  std::optional<std::int64_t> position;
  std::size_t list_index = 0;
  std::string tie;
};
// Indexes into `keys`, in display order.
std::vector<std::size_t> display_order(std::span<const BlockOrderKey> keys);

}  // namespace kelmo
