/*
 * Sorts pages for two lists and blocks for display. The page sorts wrap each page in a Keyed with
 * its lower-cased title, so that to_lower runs once per page and not in each comparison, then
 * unwrap them again. All three sorts are stable, so entries with equal keys keep their input
 * order.
 */
#include "kelmo/model/page_order.h"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "kelmo/model/unicode.h"

namespace kelmo {
namespace {

struct Keyed {
  PageSummary page;
  std::string lowered_title;
};

std::vector<Keyed> with_lowered_titles(std::vector<PageSummary> pages) {
  std::vector<Keyed> out;
  out.reserve(pages.size());
  for (auto& p : pages) {
    std::string lowered = to_lower(p.title);
    out.push_back({std::move(p), std::move(lowered)});
  }
  return out;
}

std::vector<PageSummary> unkeyed(std::vector<Keyed> keyed, std::size_t limit) {
  std::vector<PageSummary> out;
  const std::size_t n = std::min(limit, keyed.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(keyed[i].page));
  return out;
}

}  // namespace

void sort_page_list(std::vector<PageSummary>& pages, std::string_view index_page_id) {
  auto keyed = with_lowered_titles(std::move(pages));
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    const bool ai = a.page.id == index_page_id;
    const bool bi = b.page.id == index_page_id;
    if (ai != bi) return ai;
    return a.lowered_title < b.lowered_title;
  });
  const std::size_t n = keyed.size();
  pages = unkeyed(std::move(keyed), n);
}

std::vector<PageSummary> recent_page_list(std::vector<PageSummary> pages) {
  auto keyed = with_lowered_titles(std::move(pages));
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // updated_at compares as text in descending order, so a page with an empty value comes last.
    if (a.page.updated_at != b.page.updated_at) return a.page.updated_at > b.page.updated_at;
    return a.lowered_title < b.lowered_title;
  });
  return unkeyed(std::move(keyed), kRecentPagesLimit);
}

std::vector<std::size_t> display_order(std::span<const BlockOrderKey> keys) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A block without a position stands at its list_index. Keys with list_index 0, 1, 2 and
  // positions 2, none, 0 have effective values 2, 1, 0, so the result is 2, 1, 0: indexes into
  // keys, which itself stays unsorted.
  const auto effective = [&](std::size_t i) {
    return keys[i].position ? *keys[i].position : static_cast<std::int64_t>(keys[i].list_index);
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::forward_as_tuple(effective(a), keys[a].list_index, keys[a].tie) <
           std::forward_as_tuple(effective(b), keys[b].list_index, keys[b].tie);
  });
  return order;
}

}  // namespace kelmo
