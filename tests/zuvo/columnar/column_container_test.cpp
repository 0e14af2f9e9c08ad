#include "zuvo/columnar/column_container.h"

#include <gtest/gtest.h>

#include "test_util.h"
#include "zuvo/columnar/any_rle.h"
#include "zuvo/columnar/bool_rle.h"
#include "zuvo/columnar/delta_of_delta.h"
#include "zuvo/columnar/delta_rle.h"

namespace zuvo {
namespace {

using testing::hex;

// The sections of a one-change block that inserts "ab" into a root text, built column by column
// the way the block encoder drives this library.
TEST(ColumnContainerTest, BlockSectionFixtures) {
  // ops: container_index [0], prop [0], value_type [5], len [2].
  DeltaRleEncoder<std::uint32_t> container_index;
  DeltaRleEncoder<std::int32_t> prop;
  AnyRleEncoder<std::uint8_t> value_type;
  AnyRleEncoder<std::uint32_t> len;
  container_index.append(0);
  prop.append(0);
  value_type.append(5);
  len.append(2);
  Bytes ops;
  encode_columns(ops, {container_index.finish(), prop.finish(), value_type.finish(), len.finish()});
  Bytes field;
  write_byte_string(field, ByteView(ops));
  EXPECT_EQ(field, hex("0e 01 04 02 01 00 02 01 00 02 01 05 02 01 02"));

  // Header sections 4 to 8 for one change without dependencies.
  BoolRleEncoder dep_on_self;
  dep_on_self.append(false);
  AnyRleEncoder<std::uint64_t> dep_counts;
  dep_counts.append(0);
  Bytes tail = dep_on_self.finish();
  for (const Bytes& part : {dep_counts.finish(), *encode_delta_of_delta<std::int32_t>({}),
                            *encode_delta_of_delta<std::uint32_t>({})}) {
    tail.insert(tail.end(), part.begin(), part.end());
  }
  EXPECT_EQ(tail, hex("01 01 00 00 00 00 00"));

  // change_meta: timestamps [0] then message lengths [0].
  Bytes meta = *encode_delta_of_delta<std::int64_t>(std::vector<std::int64_t>{0});
  Bytes lens = encode_any_rle<std::uint64_t>(std::vector<std::uint64_t>{0});
  meta.insert(meta.end(), lens.begin(), lens.end());
  EXPECT_EQ(meta, hex("01 00 00 01 00"));

  // Reading the ops section back column by column.
  auto columns = decode_columns(ops, 4);
  ASSERT_TRUE(columns) << columns.error();
  ASSERT_EQ(columns->size(), 4u);
  EXPECT_EQ(*DeltaRleDecoder<std::uint32_t>((*columns)[0]).decode_n(1),
            (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(*AnyRleDecoder<std::uint8_t>((*columns)[2]).decode_all(),
            (std::vector<std::uint8_t>{5}));
  EXPECT_EQ(*AnyRleDecoder<std::uint32_t>((*columns)[3]).decode_all(),
            (std::vector<std::uint32_t>{2}));
}

TEST(ColumnContainerTest, RejectsMalformedContainers) {
  struct Case {
    const char* bytes;
    std::size_t min_columns;
  };
  for (const Case& c : std::vector<Case>{
           {"", 1},                   // nothing
           {"00 01 00", 1},           // no fields
           {"01 02 01 00", 2},        // second column missing
           {"01 01 05 00", 1},        // column longer than the bytes
           {"01 01 00", 2},           // fewer columns than required
           {"01 ff ff ff ff 0f", 1},  // a count no input of this size can hold
       }) {
    EXPECT_FALSE(decode_columns(hex(c.bytes), c.min_columns)) << c.bytes;
  }
  // Extra columns from a newer writer are tolerated.
  auto extra = decode_columns(hex("01 03 00 01 aa 00"), 2);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->size(), 3u);
}

TEST(ColumnContainerTest, GenericByteStringColumn) {
  Bytes a = hex("61"), empty;
  Bytes bytes = encode_byte_string_column({ByteView(a), ByteView(empty)});
  EXPECT_EQ(bytes, hex("02 01 61 00"));
  auto back = decode_byte_string_column(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(Bytes((*back)[0].begin(), (*back)[0].end()), a);
  EXPECT_TRUE((*back)[1].empty());
  EXPECT_FALSE(decode_byte_string_column(hex("05 00")));
  EXPECT_FALSE(decode_byte_string_column(hex("01 02 61")));
}

}  // namespace
}  // namespace zuvo
