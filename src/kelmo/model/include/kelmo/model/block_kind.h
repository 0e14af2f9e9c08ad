#pragma once
// The twelve block kinds, their storage names and the legacy names still read from old pages.

#include <optional>
#include <string>
#include <string_view>

namespace kelmo {

enum class BlockKind {
  Title,
  Paragraph,
  Heading1,
  Heading2,
  Heading3,
  BulletedListItem,
  NumberedListItem,
  Todo,
  Quote,
  Code,
  Divider,
  PageLink,
};

// Exact, case-sensitive match on a current or legacy name ("body", "link").
std::optional<BlockKind> block_kind_from_storage(std::string_view name);
std::string_view storage_name(BlockKind kind);

// The name to write for a kind name received from a client or read from a block: the current
// storage name when recognised, the name itself otherwise.
std::string canonical_kind_name(std::string_view name);

// Bulleted, numbered and to-do items carry "list_level".
bool has_list_level(BlockKind kind);
bool has_list_level(std::optional<BlockKind> kind);
bool is_kind(std::string_view name, BlockKind kind);

}  // namespace kelmo
