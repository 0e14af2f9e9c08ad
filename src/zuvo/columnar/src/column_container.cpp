// Column container:
//
//   [varint fields = 1][varint k][k x (varint len, len bytes)]
//
// Generic column: [varint count][count x element in plain form].

#include "zuvo/columnar/column_container.h"

namespace zuvo {

// Each column carries its own length, so a column may be empty and its content is never inspected.
// The columns {AA} and {} become 01 02 01 AA 00.
void encode_columns(Bytes& out, std::initializer_list<ByteView> columns) {
  write_varint(out, 1);
  write_varint(out, columns.size());
  for (ByteView c : columns) write_byte_string(out, c);
}

void encode_columns(Bytes& out, const std::vector<Bytes>& columns) {
  write_varint(out, 1);
  write_varint(out, columns.size());
  for (const Bytes& c : columns) write_byte_string(out, ByteView(c));
}

Bytes encode_columns(std::initializer_list<ByteView> columns) {
  Bytes out;
  encode_columns(out, columns);
  return out;
}

// The returned views point into `bytes`, which must outlive them. min_columns is a lower bound:
// further columns are returned as well, and callers pick columns by position.
ColumnarResult<std::vector<ByteView>> decode_columns(ByteView bytes, std::size_t min_columns) {
  ByteReader r(bytes);
  auto fields = r.read_varint();
  if (!fields) return fields.error();
  if (*fields == 0) return ColumnarError::Record("column container without fields");
  auto k = r.read_varint();
  if (!k) return k.error();
  // Every column takes at least its length byte.
  if (*k > r.remaining()) {
    return ColumnarError::Record(std::to_string(*k) + " columns cannot fit in " +
                                 std::to_string(r.remaining()) + " bytes");
  }
  if (*k < min_columns) {
    return ColumnarError::ColumnarDecode("expected at least " + std::to_string(min_columns) +
                                         " columns but found " + std::to_string(*k));
  }
  std::vector<ByteView> columns;
  // The check against the bytes left bounds this allocation by the size of the input, whatever
  // count the input claims.
  columns.reserve(static_cast<std::size_t>(*k));
  for (std::uint64_t i = 0; i < *k; ++i) {
    auto c = r.read_byte_string();
    if (!c) return c.error();
    columns.push_back(*c);
  }
  return columns;
}

// The items "ab" and "" become 02 02 61 62 00; no items at all give the single byte 00.
Bytes encode_byte_string_column(const std::vector<ByteView>& items) {
  Bytes out;
  write_varint(out, items.size());
  for (ByteView item : items) write_byte_string(out, item);
  return out;
}

ColumnarResult<std::vector<ByteView>> decode_byte_string_column(ByteView bytes) {
  ByteReader r(bytes);
  auto count = r.read_varint();
  if (!count) return count.error();
  // Each item needs at least a length byte, so a larger count cannot be honest. This has to come
  // before the reserve, which trusts the count. The items returned are views into `bytes`.
  if (*count > r.remaining()) {
    return ColumnarError::Record(std::to_string(*count) + " items cannot fit in " +
                                 std::to_string(r.remaining()) + " bytes");
  }
  std::vector<ByteView> items;
  items.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto item = r.read_byte_string();
    if (!item) return item.error();
    items.push_back(*item);
  }
  return items;
}

}  // namespace zuvo
