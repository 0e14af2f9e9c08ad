/*
 * Maps block kind names to BlockKind and back through one table. Reading searches it by name, so
 * current and legacy names both match; writing indexes it by enum value, so only current names
 * come out. Chaining the two turns a legacy name into its current one.
 */
#include "kelmo/model/block_kind.h"

#include <array>
#include <utility>

namespace kelmo {
namespace {

// A new kind needs its entry at the same place as its enumerator, with legacy names kept after the
// current ones, or storage_name returns the wrong string.
constexpr std::array<std::pair<std::string_view, BlockKind>, 14> kNames{{
    {"title", BlockKind::Title},
    {"paragraph", BlockKind::Paragraph},
    {"heading_1", BlockKind::Heading1},
    {"heading_2", BlockKind::Heading2},
    {"heading_3", BlockKind::Heading3},
    {"bulleted_list_item", BlockKind::BulletedListItem},
    {"numbered_list_item", BlockKind::NumberedListItem},
    {"todo", BlockKind::Todo},
    {"quote", BlockKind::Quote},
    {"code", BlockKind::Code},
    {"divider", BlockKind::Divider},
    {"page_link", BlockKind::PageLink},
    {"body", BlockKind::Paragraph},
    {"link", BlockKind::PageLink},
}};

}  // namespace

std::optional<BlockKind> block_kind_from_storage(std::string_view name) {
  for (const auto& [n, kind] : kNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

std::string_view storage_name(BlockKind kind) {
  // The first twelve entries are the current names, in enum order.
  return kNames[static_cast<std::size_t>(kind)].first;
}

std::string canonical_kind_name(std::string_view name) {
  auto kind = block_kind_from_storage(name);
  // "body" finds Paragraph, whose value 1 picks "paragraph".
  return std::string(kind ? storage_name(*kind) : name);
}

bool has_list_level(BlockKind kind) {
  return kind == BlockKind::BulletedListItem || kind == BlockKind::NumberedListItem ||
         kind == BlockKind::Todo;
}

bool has_list_level(std::optional<BlockKind> kind) { return kind && has_list_level(*kind); }

bool is_kind(std::string_view name, BlockKind kind) {
  // An unrecognised name gives nullopt, which equals no kind; a legacy name matches its kind.
  return block_kind_from_storage(name) == kind;
}

}  // namespace kelmo
