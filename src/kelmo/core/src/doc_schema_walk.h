#pragma once
// What the walk over a workspace's pages shares between the repair of their blocks and the
// duplicate scan that rides along: the pages in key order, and what is read of each block.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/core/doc_schema.h"
#include "kelmo/model/unicode.h"

namespace kelmo::detail {

struct PageEntry {
  std::string key;
  zuvo::ZuvoMap page;
};

// The page maps of "kelmo_pages" in ascending key order (entries that are not maps skipped).
std::vector<PageEntry> page_entries(const zuvo::ZuvoMap& pages);

// What the open's walk keeps of a block map, as the lenient readers read it: what the repair
// needs, and the id's hash for telling whether the page may hold duplicates. The strings
// themselves are read again only for a page that may (most have none): copying every block's
// id would cost more than the rest of the walk's reading.
struct BlockHead {
  std::uint32_t list_index = 0;
  bool needs_id = false;                 // "id" missing or blank after trimming
  std::optional<std::uint64_t> id_hash;  // of a non-empty "id"
  std::optional<std::int64_t> position;

  void set_id(const std::optional<std::string_view>& id) {
    needs_id = !id || is_blank(*id);
    id_hash.reset();
    if (id && !id->empty()) id_hash = std::hash<std::string_view>{}(*id);
  }
};

// The block map at `index` of `list`, which a walk found there.
KelmoResult<zuvo::ZuvoMap> block_at(const zuvo::ZuvoList& list, std::uint32_t index);

// The id and position of every element that is a map of each list of `lists`, in list order,
// read in one pass over the lists without a handle per block.
std::vector<std::vector<BlockHead>> read_block_heads(std::span<const zuvo::ZuvoList> lists);

// The duplicate findings of one page from the heads of its blocks in `list`.
KelmoResult<std::vector<BlockDuplicateDiagnostic>> page_duplicates(const zuvo::ZuvoMap& page,
                                                                   const zuvo::ZuvoList& list,
                                                                   std::vector<BlockHead> heads);

// Writes one line per finding to standard error, where the host collects diagnostics.
void write_duplicate_lines(const std::vector<BlockDuplicateDiagnostic>& found);

}  // namespace kelmo::detail
