#pragma once
// The column container (row table): a list of records stored field by field.
//
//   [varint 1]            number of fields of the record wrapping the list
//   [varint k]            number of columns
//   k x [varint len][len bytes]   each column's encoded bytes, in field order
//
// A generic column (no strategy) is [varint count] followed by each element in its plain form.

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "zuvo/columnar/byte_io.h"

namespace zuvo {

// Writes a container of the given encoded columns.
void encode_columns(Bytes& out, std::initializer_list<ByteView> columns);
void encode_columns(Bytes& out, const std::vector<Bytes>& columns);
Bytes encode_columns(std::initializer_list<ByteView> columns);

// Views of the container's columns (all k of them, which must be at least `min_columns`). Needs
// at least one field. Malformed input is a Record error; too few columns a ColumnarDecode one.
ColumnarResult<std::vector<ByteView>> decode_columns(ByteView bytes, std::size_t min_columns);

// Generic column of byte strings.
Bytes encode_byte_string_column(const std::vector<ByteView>& items);
ColumnarResult<std::vector<ByteView>> decode_byte_string_column(ByteView bytes);

}  // namespace zuvo
