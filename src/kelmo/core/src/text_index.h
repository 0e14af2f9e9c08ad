#pragma once
// What full-text search and backlinks read of every page, kept as the document changes: a page
// is indexed again only when a change since the last look touched one of its containers (its
// map, its block list, a block or a block's text), found through the changes the op log holds
// beyond the version the index was taken at.

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelmo/core/error.h"
#include "kelmo/model/text_search.h"
#include "zuvo/common/container_id.h"
#include "zuvo/common/version_vector.h"
#include "zuvo/doc.h"

namespace kelmo {

class PageTextIndex {
 public:
  // Brings the index to the document's version. Pages that cannot be read (no id or title, a
  // block without an id) are left out, as the page search leaves them out.
  void refresh(const zuvo::ZuvoDoc& doc);

  // In ascending page id order; valid until the next refresh.
  const std::vector<const IndexedPage*>& pages() const { return ordered_; }
  const IndexedPage* find(std::string_view page_id) const;

  // For tests and benchmarks: how many pages the last refresh read again.
  std::size_t last_reindexed() const { return last_reindexed_; }

 private:
  void rebuild(const zuvo::ZuvoDoc& doc);
  // Reads one page again, or removes it when it is gone or unreadable.
  void reindex(const zuvo::ZuvoMap& pages, const std::string& page_id);
  void forget_containers(const std::string& page_id);
  void order();

  bool built_ = false;
  zuvo::VersionVector version_;
  std::map<std::string, IndexedPage, std::less<>> by_id_;
  std::vector<const IndexedPage*> ordered_;
  // Every container of an indexed page, to the page's id; and each page's containers.
  std::unordered_map<zuvo::ContainerID, std::string> owner_;
  std::map<std::string, std::vector<zuvo::ContainerID>, std::less<>> containers_of_;
  std::size_t last_reindexed_ = 0;
};

}  // namespace kelmo
