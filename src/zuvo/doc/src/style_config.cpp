/*
 * Keeps, per style key, how a mark expands at its edges, and turns an expand mode into the flag
 * byte for setting or removing a mark.
 */
#include "zuvo/style_config.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zuvo {

StyleConfigMap StyleConfigMap::default_rich_text_config() {
  StyleConfigMap m;
  m.insert("bold", StyleExpand::After);
  m.insert("italic", StyleExpand::After);
  m.insert("underline", StyleExpand::After);
  m.insert("link", StyleExpand::Neither);
  m.insert("highlight", StyleExpand::Neither);
  m.insert("comment", StyleExpand::Neither);
  m.insert("code", StyleExpand::Neither);
  return m;
}

void StyleConfigMap::insert(std::string_view key, StyleExpand expand) {
  // get cuts its key at the first colon, so an entry containing one could never be found; the
  // process aborts instead.
  if (key.find(':') != std::string_view::npos) {
    std::fprintf(stderr, "style key should not contain ':'\n");
    std::abort();
  }
  map_[std::string(key)] = expand;
}

// A key such as "comment:7" uses the setting of "comment"; an unknown key gives nullopt.
std::optional<StyleExpand> StyleConfigMap::get(std::string_view key) const {
  auto colon = key.find(':');
  if (colon != std::string_view::npos) key = key.substr(0, colon);
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

uint8_t StyleConfigMap::mark_flag(StyleExpand e) {
  switch (e) {
    case StyleExpand::Before: return 0x82;
    case StyleExpand::After: return 0x84;
    case StyleExpand::Both: return 0x86;
    case StyleExpand::Neither: return 0x80;
  }
  return 0x80;
}

// Both and Neither trade flags for a removal, while Before and After keep theirs.
uint8_t StyleConfigMap::unmark_flag(StyleExpand e) {
  switch (e) {
    case StyleExpand::Both: return 0x80;
    case StyleExpand::Neither: return 0x86;
    default: return mark_flag(e);
  }
}

}  // namespace zuvo
