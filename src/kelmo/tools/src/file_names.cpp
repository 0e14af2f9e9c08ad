// File names of exported pages: one per page, safe on any file system, unique ignoring case.

#include <algorithm>
#include <set>

#include "kelmo/model/slugify.h"
#include "kelmo/tools/markdown.h"

namespace kelmo::tools {
namespace {

constexpr std::size_t kMaxStem = 80;

bool is_safe_stem(std::string_view stem) {
  if (stem.empty() || stem.size() > kMaxStem || stem.front() == '-') return false;
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string shorten(std::string stem) {
  if (stem.size() > kMaxStem) stem.resize(kMaxStem);
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  return stem;
}

// The slug when it already is a good file name; otherwise one made from it, or from the title
// when the slug yields nothing.
std::string stem_for(const PageSummary& page) {
  if (is_safe_stem(page.slug)) return page.slug;
  std::string stem = shorten(slugify(page.slug));
  if (stem.empty() || stem == "untitled") {
    std::string from_title = shorten(slugify(page.title));
    if (!from_title.empty()) stem = std::move(from_title);
  }
  return stem.empty() ? "untitled" : stem;
}

}  // namespace

std::vector<std::string> assign_page_files(const std::vector<PageSummary>& pages,
                                           std::string_view index_page_id) {
  std::set<std::string> taken{"index"};  // the index page's, wherever it stands in the list
  std::vector<std::string> out;
  out.reserve(pages.size());
  for (const PageSummary& page : pages) {
    if (page.id == index_page_id) {
      out.push_back("index.md");
      continue;
    }
    const std::string stem = stem_for(page);
    std::string name = stem;
    for (int n = 2; taken.count(name) > 0; ++n) name = stem + "-" + std::to_string(n);
    taken.insert(name);
    out.push_back(name + ".md");
  }
  return out;
}

}  // namespace kelmo::tools
