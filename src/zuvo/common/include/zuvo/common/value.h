#pragma once
// ZuvoValue: what maps and lists hold, what text styles carry and what reading a document yields.
// Binary, String, List and Map payloads are immutable and shared by reference count, so copying a
// value is cheap; the *_mut accessors copy a shared payload before handing it out for writing.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zuvo/common/container_id.h"

namespace zuvo {

class ZuvoValue;

using ZuvoBinaryValue = std::vector<std::uint8_t>;
using ZuvoStringValue = std::string;
using ZuvoListValue = std::vector<ZuvoValue>;
using ZuvoMapValue = std::unordered_map<std::string, ZuvoValue>;

class ZuvoValue {
 public:
  // Variant order is fixed: it is the index of the alternatives.
  enum class Kind : std::uint8_t {
    Null = 0,
    Bool = 1,
    Double = 2,
    I64 = 3,
    Binary = 4,
    String = 5,
    List = 6,
    Map = 7,
    Container = 8,
  };

  ZuvoValue() = default;        // Null
  ZuvoValue(std::nullptr_t) {}  // NOLINT
  // Only a real bool: pointers must not silently become Bool.
  template <typename T>
  requires std::same_as<T, bool> ZuvoValue(T b) : v_(b) {}  // NOLINT
  template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>) ZuvoValue(T n)
      : v_(static_cast<std::int64_t>(n)) {}                                          // NOLINT
  ZuvoValue(double d) : v_(d) {}                                                     // NOLINT
  ZuvoValue(const char* s) : ZuvoValue(std::string(s)) {}                            // NOLINT
  ZuvoValue(std::string_view s) : ZuvoValue(std::string(s)) {}                       // NOLINT
  ZuvoValue(std::string s) : v_(std::make_shared<ZuvoStringValue>(std::move(s))) {}  // NOLINT
  ZuvoValue(ZuvoListValue list)                                                      // NOLINT
      : v_(std::make_shared<ZuvoListValue>(std::move(list))) {}
  ZuvoValue(ZuvoMapValue map)  // NOLINT
      : v_(std::make_shared<ZuvoMapValue>(std::move(map))) {}
  ZuvoValue(ContainerID id) : v_(std::move(id)) {}  // NOLINT
  static ZuvoValue binary(ZuvoBinaryValue bytes) {
    ZuvoValue v;
    v.v_ = std::make_shared<ZuvoBinaryValue>(std::move(bytes));
    return v;
  }
  // Shares an existing payload.
  static ZuvoValue from_shared_string(std::shared_ptr<ZuvoStringValue> s);
  static ZuvoValue from_shared_list(std::shared_ptr<ZuvoListValue> list);
  static ZuvoValue from_shared_map(std::shared_ptr<ZuvoMapValue> map);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_container() const { return kind() == Kind::Container; }

  // Typed reads: nullptr / nullopt when the value is another variant.
  std::optional<bool> as_bool() const;
  std::optional<double> as_double() const;
  std::optional<std::int64_t> as_i64() const;
  const ZuvoBinaryValue* as_binary() const;
  const ZuvoStringValue* as_string() const;
  const ZuvoListValue* as_list() const;
  const ZuvoMapValue* as_map() const;
  const ContainerID* as_container() const;

  // Copy-on-write access; nullptr when the value is another variant.
  ZuvoBinaryValue* binary_mut();
  ZuvoStringValue* string_mut();
  ZuvoListValue* list_mut();
  ZuvoMapValue* map_mut();

  // The entry of `key` in a Map value; nullptr for a missing key or any other variant.
  const ZuvoValue* get_by_key(std::string_view key) const;

  // null, bool, number (NaN and infinities as null), integer, array of bytes, string, array,
  // object with keys in ascending byte order, and "container:" + the id's text form.
  nlohmann::json to_json_value() const;
  static constexpr std::string_view kContainerJsonMarker = "container:";

  // Readable rendering for logs and test failures.
  std::string debug_string() const;

  // Variants must match; Double by IEEE equality (NaN != NaN, 0.0 == -0.0); payloads by content.
  friend bool operator==(const ZuvoValue& a, const ZuvoValue& b);

 private:
  std::variant<std::monostate, bool, double, std::int64_t, std::shared_ptr<ZuvoBinaryValue>,
               std::shared_ptr<ZuvoStringValue>, std::shared_ptr<ZuvoListValue>,
               std::shared_ptr<ZuvoMapValue>, ContainerID>
      v_;
};

std::ostream& operator<<(std::ostream& os, const ZuvoValue& v);

}  // namespace zuvo
