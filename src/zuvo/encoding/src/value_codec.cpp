// Byte forms of values; see value_codec.h for the diagrams.
#include "zuvo/encoding/value_codec.h"

#include <algorithm>
#include <cstring>

#include "zuvo/common/utf8.h"

namespace zuvo::encoding {
namespace {

ZuvoError corrupt() { return ZuvoError::DecodeDataCorruptionError(); }

// Kind code (Map 0, List 1, Text 2, Tree 3, MovableList 4, Counter 5) <-> record kind byte.
uint8_t record_kind_byte(ContainerType t) {
  // Must stay the inverse of kind_from_record_byte. A tree has code 3, is written as 4 and is read
  // back as a tree. Codes outside 0 to 5 pass through unchanged in both directions.
  switch (t.code()) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 0;
    case 3: return 4;
    case 4: return 3;
    case 5: return 5;
    default: return t.code();
  }
}
ContainerType kind_from_record_byte(uint8_t b) {
  switch (b) {
    case 0: return ContainerType::Text;
    case 1: return ContainerType::Map;
    case 2: return ContainerType::List;
    case 3: return ContainerType::MovableList;
    case 4: return ContainerType::Tree;
    case 5: return ContainerType::Counter;
    default: return ContainerType::from_code(b);
  }
}

// Maps iterate in ascending key order so that equal values always encode to equal bytes.
std::vector<const ZuvoMapValue::value_type*> sorted_entries(const ZuvoMapValue& m) {
  // Collects pointers to avoid copying keys and values; they hold only as long as the map is not
  // modified.
  std::vector<const ZuvoMapValue::value_type*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

// Record values store doubles in little-endian order, while typed values use big-endian, so the
// two writers cannot share this.
void write_f64_le(Bytes& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  write_u64_le(out, bits);
}

// Decodes a typed value recursively. Map keys are indexes resolved through ctx, and containers are
// stored as a bare kind code, so their ids also come from ctx. The top flag is set only for the
// outermost value, where a list's element positions feed into those ids.
Result<ZuvoValue, ZuvoError> read_typed(ByteReader& r, const TypedValueContext& ctx, int depth,
                                        bool top) {
  // Limits recursion, so deeply nested input ends in an error and not in an exhausted stack.
  if (depth > kMaxValueDepth) return corrupt();
  auto kind = r.read_u8();
  if (!kind) return corrupt();
  switch (*kind) {
    case 0: return ZuvoValue();
    case 1: return ZuvoValue(true);
    case 2: return ZuvoValue(false);
    case 3: {
      auto v = r.read_sleb128();
      if (!v) return corrupt();
      return ZuvoValue(*v);
    }
    case 4: {
      auto v = r.read_f64_be();
      if (!v) return corrupt();
      return ZuvoValue(*v);
    }
    case 5: {
      auto s = read_utf8_string(r);
      if (!s) return s.error();
      return ZuvoValue(std::string(*s));
    }
    case 6: {
      auto b = r.read_byte_string();
      if (!b) return corrupt();
      return ZuvoValue::binary(ZuvoBinaryValue(b->begin(), b->end()));
    }
    case 7: {
      auto n = r.read_varint();
      // Every element takes at least one byte.
      if (!n || *n > kMaxCollectionLen || *n > r.remaining()) return corrupt();
      ZuvoListValue list;
      list.reserve(*n);
      for (uint64_t i = 0; i < *n; ++i) {
        Result<ZuvoValue, ZuvoError> v = ZuvoValue();
        // The wrapped context replaces the offset with the element's position. In a top-level list
        // whose second element is a map container, case 9 passes 0 but ctx.container_id receives
        // 1. Deeper values reuse this context, so a container nested inside element i is also
        // asked for with i.
        if (top) {
          // A container element of an inserted list is created at its own counter.
          TypedValueContext inner{ctx.key, [&ctx, i](uint64_t, ContainerType k) {
                                    return ctx.container_id(i, k);
                                  }};
          v = read_typed(r, inner, depth + 1, false);
        } else {
          v = read_typed(r, ctx, depth + 1, false);
        }
        if (!v) return v.error();
        list.push_back(std::move(*v));
      }
      return ZuvoValue(std::move(list));
    }
    case 8: {
      auto n = r.read_varint();
      // A map entry needs at least one byte for the key index and one for the value kind, so the
      // count may not exceed half the remaining bytes.
      if (!n || *n > kMaxCollectionLen || *n > r.remaining() / 2) return corrupt();
      ZuvoMapValue map;
      map.reserve(*n);
      for (uint64_t i = 0; i < *n; ++i) {
        auto k = r.read_varint();
        if (!k) return corrupt();
        const std::string* key = ctx.key(*k);
        if (!key) return corrupt();
        auto v = read_typed(r, ctx, depth + 1, false);
        if (!v) return v.error();
        // If a key index occurs twice, the later value wins.
        map.insert_or_assign(*key, std::move(*v));
      }
      return ZuvoValue(std::move(map));
    }
    case 9: {
      auto k = r.read_u8();
      if (!k) return corrupt();
      return ZuvoValue(ctx.container_id(0, ContainerType::from_code(*k)));
    }
    default:
      return corrupt();
  }
}

// The twin of read_typed that builds nothing: every check there is made here, in the same order.
// False where read_typed fails, which is always a corrupt block. `top_list` receives the
// container elements of a list at this level.
bool check_typed(ByteReader& r, size_t key_count, int depth, TypedValueHead& head,
                 std::vector<TypedElementContainer>* top_list, uint64_t* list_len) {
  if (depth > kMaxValueDepth) return false;
  auto kind = r.read_u8();
  if (!kind) return false;
  // The head is filled once the kind byte is read. The container code stays 0 unless the kind is
  // 9.
  head = TypedValueHead{*kind, 0};
  switch (*kind) {
    case 0:
    case 1:
    case 2:
      return true;
    case 3:
      return r.read_sleb128().has_value();
    case 4:
      return r.read_f64_be().has_value();
    case 5:
      return read_utf8_string(r).has_value();
    case 6:
      return r.read_byte_string().has_value();
    case 7: {
      auto n = r.read_varint();
      if (!n || *n > kMaxCollectionLen || *n > r.remaining()) return false;
      // Written only when the value is a list, so the caller's variable keeps its earlier content
      // for other kinds.
      if (list_len) *list_len = *n;
      TypedValueHead e;
      for (uint64_t i = 0; i < *n; ++i) {
        // Null pointers are passed down so that only direct elements of the outer list are
        // reported. For a list holding an integer and then a container, the single report has
        // index 1.
        if (!check_typed(r, key_count, depth + 1, e, nullptr, nullptr)) return false;
        if (top_list && e.kind == 9) top_list->push_back({i, e.container_code});
      }
      return true;
    }
    case 8: {
      auto n = r.read_varint();
      if (!n || *n > kMaxCollectionLen || *n > r.remaining() / 2) return false;
      TypedValueHead e;
      for (uint64_t i = 0; i < *n; ++i) {
        auto k = r.read_varint();
        // Stands in for the null test on ctx.key in read_typed. The two agree only if the context
        // knows exactly the keys below key_count.
        if (!k || *k >= key_count) return false;
        if (!check_typed(r, key_count, depth + 1, e, nullptr, nullptr)) return false;
      }
      return true;
    }
    case 9: {
      auto k = r.read_u8();
      if (!k) return false;
      head.container_code = *k;
      return true;
    }
    default:
      return false;
  }
}

// Decodes the self-contained form used in state entries: map keys are inline strings and
// containers carry their full id, so no context is needed. The tags differ from those of typed
// values; 4 is a string here but a double there.
Result<ZuvoValue, ZuvoError> read_record(ByteReader& r, int depth) {
  if (depth > kMaxValueDepth) return corrupt();
  auto tag = r.read_varint();
  if (!tag) return corrupt();
  switch (*tag) {
    case 0: return ZuvoValue();
    case 1: {
      auto b = r.read_u8();
      // Only 0 and 1 are accepted, so a boolean has just one encoding for each value.
      if (!b || *b > 1) return corrupt();
      return ZuvoValue(*b == 1);
    }
    case 2: {
      auto bits = r.read_u64_le();
      if (!bits) return corrupt();
      double d;
      std::memcpy(&d, &*bits, 8);
      return ZuvoValue(d);
    }
    case 3: {
      auto v = r.read_zigzag_i64();
      if (!v) return corrupt();
      return ZuvoValue(*v);
    }
    case 4: {
      auto s = read_utf8_string(r);
      if (!s) return s.error();
      return ZuvoValue(std::string(*s));
    }
    case 5: {
      auto n = r.read_varint();
      // An element takes at least its tag byte, so checking the count against the remaining bytes
      // keeps the reserve in proportion to the input.
      if (!n || *n > kMaxCollectionLen || *n > r.remaining()) return corrupt();
      ZuvoListValue list;
      list.reserve(*n);
      for (uint64_t i = 0; i < *n; ++i) {
        auto v = read_record(r, depth + 1);
        if (!v) return v.error();
        list.push_back(std::move(*v));
      }
      return ZuvoValue(std::move(list));
    }
    case 6: {
      auto n = r.read_varint();
      // Each entry has at least a key length byte and a value tag.
      if (!n || *n > kMaxCollectionLen || *n > r.remaining() / 2) return corrupt();
      ZuvoMapValue map;
      map.reserve(*n);
      for (uint64_t i = 0; i < *n; ++i) {
        auto k = read_utf8_string(r);
        if (!k) return k.error();
        auto v = read_record(r, depth + 1);
        if (!v) return v.error();
        map.insert_or_assign(std::string(*k), std::move(*v));
      }
      return ZuvoValue(std::move(map));
    }
    case 7: {
      auto id = read_container_id_record(r);
      if (!id) return id.error();
      return ZuvoValue(std::move(*id));
    }
    case 8: {
      auto b = r.read_byte_string();
      if (!b) return corrupt();
      return ZuvoValue::binary(ZuvoBinaryValue(b->begin(), b->end()));
    }
    default:
      return corrupt();
  }
}

}  // namespace

// Reads a length-prefixed string and checks its encoding. The result is a view into the reader's
// bytes, so copy it if it must outlive them.
Result<std::string_view, ZuvoError> read_utf8_string(ByteReader& r) {
  auto b = r.read_byte_string();
  if (!b) return corrupt();
  std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!is_valid_utf8(s)) return corrupt();
  return s;
}

// Writes the form that read_typed_value reads; the kind bytes and payload encodings of both, and
// of check_typed, must change together. Map keys go through key_index, whose results must match
// what the reader's ctx.key resolves.
void write_typed_value(Bytes& out, const ZuvoValue& v,
                       const std::function<uint32_t(std::string_view)>& key_index) {
  switch (v.kind()) {
    case ZuvoValue::Kind::Null: out.push_back(0); break;
    // True and false have kind bytes of their own, 1 and 2, and no payload.
    case ZuvoValue::Kind::Bool: out.push_back(*v.as_bool() ? 1 : 2); break;
    case ZuvoValue::Kind::I64:
      out.push_back(3);
      write_sleb128(out, *v.as_i64());
      break;
    case ZuvoValue::Kind::Double:
      out.push_back(4);
      write_f64_be(out, *v.as_double());
      break;
    case ZuvoValue::Kind::String:
      out.push_back(5);
      write_byte_string(out, std::string_view(*v.as_string()));
      break;
    case ZuvoValue::Kind::Binary:
      out.push_back(6);
      write_byte_string(out, ByteView(*v.as_binary()));
      break;
    case ZuvoValue::Kind::List:
      out.push_back(7);
      write_varint(out, v.as_list()->size());
      for (const ZuvoValue& e : *v.as_list()) write_typed_value(out, e, key_index);
      break;
    case ZuvoValue::Kind::Map:
      out.push_back(8);
      write_varint(out, v.as_map()->size());
      // Sorting fixes the order of the entries and also the order in which key_index is called,
      // which matters if it hands out indexes on first use.
      for (const auto* entry : sorted_entries(*v.as_map())) {
        write_varint(out, key_index(entry->first));
        write_typed_value(out, entry->second, key_index);
      }
      break;
    case ZuvoValue::Kind::Container:
      out.push_back(9);
      // Only the kind is stored. The id is lost here and the reader derives it again from its
      // context.
      out.push_back(v.as_container()->container_type().code());
      break;
  }
}

// Validates one typed value and advances the reader past it without building it. Found element
// containers are appended, so pass an empty vector to get those of this value alone. On false the
// reader may have stopped partway.
bool check_typed_value(ByteReader& r, size_t key_count, TypedValueHead& head,
                       std::vector<TypedElementContainer>* element_containers,
                       uint64_t* list_len) {
  return check_typed(r, key_count, 0, head, element_containers, list_len);
}

Result<ZuvoValue, ZuvoError> read_typed_value(ByteReader& r, const TypedValueContext& ctx) {
  return read_typed(r, ctx, 0, true);
}

// Writes tag 0 and the name for a root, or tag 1, the peer and the zigzag counter for other
// containers. The kind byte comes last in both forms, in the record numbering and not as the plain
// kind code.
void write_container_id_record(Bytes& out, const ContainerID& id) {
  if (id.is_root()) {
    write_varint(out, 0);
    write_byte_string(out, id.name().view());
  } else {
    write_varint(out, 1);
    write_varint(out, id.peer());
    write_zigzag_i32(out, id.counter());
  }
  out.push_back(record_kind_byte(id.container_type()));
}

Result<ContainerID, ZuvoError> read_container_id_record(ByteReader& r) {
  auto tag = r.read_varint();
  // The tag is checked before anything else is read, as it decides which of the two layouts
  // follows.
  if (!tag || *tag > 1) return corrupt();
  if (*tag == 0) {
    auto name = read_utf8_string(r);
    if (!name) return name.error();
    auto k = r.read_u8();
    if (!k) return corrupt();
    return ContainerID::root(InternalString(*name), kind_from_record_byte(*k));
  }
  auto peer = r.read_varint();
  if (!peer) return corrupt();
  auto ctr = r.read_zigzag_i32();
  if (!ctr) return corrupt();
  auto k = r.read_u8();
  if (!k) return corrupt();
  return ContainerID::normal(*peer, *ctr, kind_from_record_byte(*k));
}

// Counterpart of read_record, so tags and payloads must stay in step with it. Integers use zigzag
// here where typed values use signed LEB128, and keys and container ids are written in full. A
// list of true and null becomes 5, 2, 1, 1, 0.
void write_record_value(Bytes& out, const ZuvoValue& v) {
  switch (v.kind()) {
    case ZuvoValue::Kind::Null: write_varint(out, 0); break;
    case ZuvoValue::Kind::Bool:
      write_varint(out, 1);
      out.push_back(*v.as_bool() ? 1 : 0);
      break;
    case ZuvoValue::Kind::Double:
      write_varint(out, 2);
      write_f64_le(out, *v.as_double());
      break;
    case ZuvoValue::Kind::I64:
      write_varint(out, 3);
      write_zigzag_i64(out, *v.as_i64());
      break;
    case ZuvoValue::Kind::String:
      write_varint(out, 4);
      write_byte_string(out, std::string_view(*v.as_string()));
      break;
    case ZuvoValue::Kind::List:
      write_varint(out, 5);
      write_varint(out, v.as_list()->size());
      for (const ZuvoValue& e : *v.as_list()) write_record_value(out, e);
      break;
    case ZuvoValue::Kind::Map:
      write_varint(out, 6);
      write_varint(out, v.as_map()->size());
      // Entries are written in key order, so a map's bytes do not depend on how its entries were
      // inserted.
      for (const auto* entry : sorted_entries(*v.as_map())) {
        write_byte_string(out, std::string_view(entry->first));
        write_record_value(out, entry->second);
      }
      break;
    case ZuvoValue::Kind::Container:
      write_varint(out, 7);
      write_container_id_record(out, *v.as_container());
      break;
    case ZuvoValue::Kind::Binary:
      write_varint(out, 8);
      write_byte_string(out, ByteView(*v.as_binary()));
      break;
  }
}

Result<ZuvoValue, ZuvoError> read_record_value(ByteReader& r) { return read_record(r, 0); }

}  // namespace zuvo::encoding
