#pragma once
// The two byte forms of a ZuvoValue and the record form of a ContainerID.
//
// Typed value (inside change blocks; map keys by index into the block's key table):
//   [kind u8] 0 Null | 1 true | 2 false | 3 I64 SLEB128 | 4 f64 BE | 5 string | 6 binary
//             | 7 List: varint n, n typed values | 8 Map: varint n, n x (varint key index, value)
//             | 9 Container: one raw byte, the kind code (the id comes from the operation)
//
// Record form (inside container states; self-contained):
//   [tag varint] 0 Null | 1 Bool u8 | 2 f64 LE | 3 I64 zigzag | 4 string | 5 List: varint n,
//                n values | 6 Map: varint n, n x (string key, value) | 7 ContainerID record
//                | 8 binary
//   ContainerID record: root  = varint 0, string name, kind byte
//                       normal = varint 1, varint peer, zigzag counter, kind byte
//   where the kind byte counts Text 0, Map 1, List 2, MovableList 3, Tree 4, Counter 5.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zuvo/columnar/byte_io.h"
#include "zuvo/common/container_id.h"
#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/common/value.h"

namespace zuvo::encoding {

// Deepest nesting a decoder accepts: a hostile blob must not exhaust the stack.
inline constexpr int kMaxValueDepth = 256;
// Longest list or map a typed value may announce.
inline constexpr uint64_t kMaxCollectionLen = 268'435'456;

// Writes a typed value; `key_index` registers a map key and returns its index.
void write_typed_value(Bytes& out, const ZuvoValue& v,
                       const std::function<uint32_t(std::string_view)>& key_index);

// Reads a typed value. `container_id(i, kind)` gives the id of a container met as the i-th
// element of the top-level list (i = 0 otherwise). Failures are DecodeDataCorruptionError.
struct TypedValueContext {
  std::function<const std::string*(uint64_t)> key;
  std::function<ContainerID(uint64_t index, ContainerType kind)> container_id;
};
Result<ZuvoValue, ZuvoError> read_typed_value(ByteReader& r, const TypedValueContext& ctx);

// Checks a typed value without building it: accepts exactly what read_typed_value accepts, for
// a block of `key_count` keys (what it refuses is a DecodeDataCorruptionError there, and false
// here). `head` receives the value's kind byte and, for a container, its kind code; for a list,
// `list_len` receives its length and `element_containers` gets every element that is a
// container, in order.
struct TypedValueHead {
  uint8_t kind = 0;
  uint8_t container_code = 0;  // for a container (kind 9)
};
struct TypedElementContainer {
  uint64_t index;
  uint8_t code;
};
bool check_typed_value(ByteReader& r, size_t key_count, TypedValueHead& head,
                       std::vector<TypedElementContainer>* element_containers = nullptr,
                       uint64_t* list_len = nullptr);

void write_record_value(Bytes& out, const ZuvoValue& v);
Result<ZuvoValue, ZuvoError> read_record_value(ByteReader& r);

void write_container_id_record(Bytes& out, const ContainerID& id);
Result<ContainerID, ZuvoError> read_container_id_record(ByteReader& r);

// A length-prefixed UTF-8 string.
Result<std::string_view, ZuvoError> read_utf8_string(ByteReader& r);

}  // namespace zuvo::encoding
