#pragma once
// Map and list states. A map keeps every key with its last writer's IdLp (deleted keys stay as
// empty entries so later concurrent writes compare against them). A list is a SeqTree of elements
// with cached counts: index lookup, insertion and deletion are O(log n).

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "zuvo/oplog/op.h"
#include "zuvo/state/seq_tree.h"

namespace zuvo::state {

struct ByteOrder {
  // Lookups by plain text: building an InternalString of a long key would intern it.
  using is_transparent = void;
  bool operator()(const InternalString& a, const InternalString& b) const {
    return a.view() < b.view();
  }
  bool operator()(const InternalString& a, std::string_view b) const { return a.view() < b; }
  bool operator()(std::string_view a, const InternalString& b) const { return a < b.view(); }
};

struct MapEntry {
  std::optional<ZuvoValue> value;
  IdLp idlp;
};

struct MapState {
  std::map<InternalString, MapEntry, ByteOrder> entries;
  // Last-writer-wins; returns whether the write took effect.
  bool apply(const InternalString& key, std::optional<ZuvoValue> value, IdLp idlp) {
    auto [it, fresh] = entries.try_emplace(key);
    if (!fresh && it->second.idlp > idlp) return false;
    it->second.value = std::move(value);
    it->second.idlp = idlp;
    return true;
  }
  const ZuvoValue* get(std::string_view key) const {
    auto it = entries.find(key);
    if (it == entries.end() || !it->second.value) return nullptr;
    return &*it->second.value;
  }
};

struct ListMetric {
  int64_t count = 0;
  ListMetric& operator+=(const ListMetric& o) {
    count += o.count;
    return *this;
  }
  ListMetric& operator-=(const ListMetric& o) {
    count -= o.count;
    return *this;
  }
};

struct ListElem {
  ZuvoValue value;
  IdFull id;
  ListMetric metric() const { return {1}; }
};

struct ListState {
  using Tree = SeqTree<ListElem, ListMetric>;
  Tree tree;
  uint32_t len() const { return static_cast<uint32_t>(tree.total().count); }
  Tree::Cursor at(uint32_t i) const {
    uint64_t off;
    return tree.find_left(&ListMetric::count, i + 1, &off);
  }
  const ListElem* get(uint32_t i) const {
    if (i >= len()) return nullptr;
    return &at(i).elem();
  }
  void insert(uint32_t pos, const std::vector<ZuvoValue>& values, IdFull id) {
    Tree::Cursor c = pos >= len() ? tree.end_cursor() : at(pos);
    for (size_t k = 0; k < values.size(); ++k) {
      c = tree.insert(c, ListElem{values[k], id.inc(static_cast<Counter>(k))});
      c.idx++;
    }
  }
  // Removes n elements from pos; fills `removed` with their values.
  void erase(uint32_t pos, uint32_t n, std::vector<ZuvoValue>* removed) {
    if (n == 0) return;
    Tree::Cursor c = at(pos);
    for (uint32_t k = 0; k < n && c.valid(); ++k) {
      if (removed) removed->push_back(c.elem().value);
      c = tree.erase(c);
    }
  }
};

}  // namespace zuvo::state
