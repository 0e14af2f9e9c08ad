#pragma once
// Rich-text style configuration: how text typed at the edge of a style joins it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "zuvo/common/internal_string.h"

namespace zuvo {

enum class StyleExpand : uint8_t { Before = 0, After = 1, Both = 2, Neither = 3 };

class StyleConfigMap {
 public:
  static StyleConfigMap default_rich_text_config();
  // A key containing ':' is a programming error.
  void insert(std::string_view key, StyleExpand expand);
  // Looks a key up by its part before the first ':'.
  std::optional<StyleExpand> get(std::string_view key) const;
  // Flag bytes of a mark and of an unmark (Both and Neither swap for an unmark).
  static uint8_t mark_flag(StyleExpand e);
  static uint8_t unmark_flag(StyleExpand e);

 private:
  std::unordered_map<std::string, StyleExpand> map_;
};

}  // namespace zuvo
