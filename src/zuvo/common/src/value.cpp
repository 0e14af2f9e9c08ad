/*
 * Implements a variant value whose binary, string, list and map payloads sit behind shared
 * pointers, so copying a value can share its payload. The as_ readers lend a pointer to the
 * payload or give null on a kind mismatch, and the _mut accessors first make the payload private.
 * JSON and debug output recurse through lists and maps, while a container reference is written as
 * its ID and not followed.
 */
#include "zuvo/common/value.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "zuvo/common/debug_format.h"

namespace zuvo {

namespace {

// Copies the payload when anyone else shares it, so that writes stay private.
template <typename T>
T* make_mut(std::shared_ptr<T>& p) {
  // A sole owner writes in place; otherwise this value moves to its own copy and the other holders
  // keep the old payload. The copy is one level deep: nested values still share their payloads
  // until they are written in turn.
  if (p.use_count() != 1) p = std::make_shared<T>(*p);
  return p.get();
}

}  // namespace

// Adopts the caller's pointer without copying the text, so both see the same payload until a _mut
// call separates them. The pointer must not be null, because printing, conversion and comparison
// dereference it.
ZuvoValue ZuvoValue::from_shared_string(std::shared_ptr<ZuvoStringValue> s) {
  ZuvoValue v;
  v.v_ = std::move(s);
  return v;
}

ZuvoValue ZuvoValue::from_shared_list(std::shared_ptr<ZuvoListValue> list) {
  ZuvoValue v;
  v.v_ = std::move(list);
  return v;
}

ZuvoValue ZuvoValue::from_shared_map(std::shared_ptr<ZuvoMapValue> map) {
  ZuvoValue v;
  v.v_ = std::move(map);
  return v;
}

std::optional<bool> ZuvoValue::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}
// No conversion between number kinds: a value holding I64 1 gives nullopt here, and a double gives
// nullopt from as_i64.
std::optional<double> ZuvoValue::as_double() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}
std::optional<std::int64_t> ZuvoValue::as_i64() const {
  if (auto* n = std::get_if<std::int64_t>(&v_)) return *n;
  return std::nullopt;
}
// The pointer is borrowed and lives no longer than the payload; null means the value holds another
// kind.
const ZuvoBinaryValue* ZuvoValue::as_binary() const {
  auto* p = std::get_if<std::shared_ptr<ZuvoBinaryValue>>(&v_);
  return p ? p->get() : nullptr;
}
const ZuvoStringValue* ZuvoValue::as_string() const {
  auto* p = std::get_if<std::shared_ptr<ZuvoStringValue>>(&v_);
  return p ? p->get() : nullptr;
}
const ZuvoListValue* ZuvoValue::as_list() const {
  auto* p = std::get_if<std::shared_ptr<ZuvoListValue>>(&v_);
  return p ? p->get() : nullptr;
}
const ZuvoMapValue* ZuvoValue::as_map() const {
  auto* p = std::get_if<std::shared_ptr<ZuvoMapValue>>(&v_);
  return p ? p->get() : nullptr;
}
const ContainerID* ZuvoValue::as_container() const { return std::get_if<ContainerID>(&v_); }

// May replace a shared payload, so a pointer taken earlier from as_binary can refer to the old
// bytes and should be fetched again.
ZuvoBinaryValue* ZuvoValue::binary_mut() {
  auto* p = std::get_if<std::shared_ptr<ZuvoBinaryValue>>(&v_);
  return p ? make_mut(*p) : nullptr;
}
ZuvoStringValue* ZuvoValue::string_mut() {
  auto* p = std::get_if<std::shared_ptr<ZuvoStringValue>>(&v_);
  return p ? make_mut(*p) : nullptr;
}
ZuvoListValue* ZuvoValue::list_mut() {
  auto* p = std::get_if<std::shared_ptr<ZuvoListValue>>(&v_);
  return p ? make_mut(*p) : nullptr;
}
ZuvoMapValue* ZuvoValue::map_mut() {
  auto* p = std::get_if<std::shared_ptr<ZuvoMapValue>>(&v_);
  return p ? make_mut(*p) : nullptr;
}

// Null means either that this is not a map or that the key is absent; a key holding the Null kind
// gives a non-null pointer.
const ZuvoValue* ZuvoValue::get_by_key(std::string_view key) const {
  const ZuvoMapValue* map = as_map();
  if (!map) return nullptr;
  auto it = map->find(std::string(key));
  return it == map->end() ? nullptr : &it->second;
}

nlohmann::json ZuvoValue::to_json_value() const {
  switch (kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return std::get<bool>(v_);
    case Kind::Double: {
      double d = std::get<double>(v_);
      // JSON has no NaN or infinity, so those become null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Kind::I64:
      return std::get<std::int64_t>(v_);
    case Kind::Binary: {
      // Bytes become an array of numbers, so {1, 255} is written as [1,255] and looks like a list
      // of integers to a reader.
      nlohmann::json arr = nlohmann::json::array();
      for (std::uint8_t b : *as_binary()) arr.push_back(b);
      return arr;
    }
    case Kind::String:
      return *as_string();
    case Kind::List: {
      nlohmann::json arr = nlohmann::json::array();
      for (const ZuvoValue& v : *as_list()) arr.push_back(v.to_json_value());
      return arr;
    }
    case Kind::Map: {
      // json objects keep keys in std::string order, which is byte order.
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, v] : *as_map()) obj[k] = v.to_json_value();
      return obj;
    }
    case Kind::Container:
      // The marker prefix sets a container reference apart from ordinary text, since both are JSON
      // strings.
      return std::string(kContainerJsonMarker) + as_container()->to_string();
  }
  return nullptr;
}

std::string ZuvoValue::debug_string() const {
  switch (kind()) {
    case Kind::Null:
      return "Null";
    case Kind::Bool:
      return std::get<bool>(v_) ? "Bool(true)" : "Bool(false)";
    case Kind::Double:
      return "Double(" + nlohmann::json(std::get<double>(v_)).dump() + ")";
    case Kind::I64:
      return "I64(" + std::to_string(std::get<std::int64_t>(v_)) + ")";
    case Kind::Binary:
      return "Binary(" + to_json_value().dump() + ")";
    case Kind::String:
      return "String(" + debug_quote(*as_string()) + ")";
    case Kind::List: {
      std::string out = "List([";
      bool first = true;
      for (const ZuvoValue& v : *as_list()) {
        if (!first) out += ", ";
        first = false;
        out += v.debug_string();
      }
      return out + "])";
    }
    case Kind::Map: {
      // Sorts pointers to the entries by key, so equal maps print the same text whatever order the
      // map iterates in.
      std::vector<const ZuvoMapValue::value_type*> entries;
      for (const auto& e : *as_map()) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(),
                [](auto* a, auto* b) { return a->first < b->first; });
      std::string out = "Map({";
      bool first = true;
      for (auto* e : entries) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(e->first) + ": " + e->second.debug_string();
      }
      return out + "})";
    }
    case Kind::Container:
      return "Container(" + as_container()->debug_string() + ")";
  }
  return "Null";
}

bool operator==(const ZuvoValue& a, const ZuvoValue& b) {
  // Kinds must match before payloads are compared, so I64 1 and Double 1.0 are unequal.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case ZuvoValue::Kind::Null:
      return true;
    case ZuvoValue::Kind::Bool:
      return std::get<bool>(a.v_) == std::get<bool>(b.v_);
    case ZuvoValue::Kind::Double:
      // Plain double comparison: NaN differs from itself, and 0.0 equals -0.0.
      return std::get<double>(a.v_) == std::get<double>(b.v_);
    case ZuvoValue::Kind::I64:
      return std::get<std::int64_t>(a.v_) == std::get<std::int64_t>(b.v_);
    case ZuvoValue::Kind::Binary:
      // The same payload is equal without a scan; the contents are compared just when the pointers
      // differ.
      return a.as_binary() == b.as_binary() || *a.as_binary() == *b.as_binary();
    case ZuvoValue::Kind::String:
      return a.as_string() == b.as_string() || *a.as_string() == *b.as_string();
    case ZuvoValue::Kind::List:
      // A shared payload can still hold a NaN, but the same list is the same value.
      return a.as_list() == b.as_list() || *a.as_list() == *b.as_list();
    case ZuvoValue::Kind::Map:
      return a.as_map() == b.as_map() || *a.as_map() == *b.as_map();
    case ZuvoValue::Kind::Container:
      return *a.as_container() == *b.as_container();
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, const ZuvoValue& v) { return os << v.debug_string(); }

}  // namespace zuvo
