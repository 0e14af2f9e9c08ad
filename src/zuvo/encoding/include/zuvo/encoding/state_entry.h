#pragma once
// The entries of a snapshot's state table: one container's state, keyed by its id.
//
// Container entry:  [kind u8] [depth varint] [parent: 00 | 01 ContainerID record] [state]
//   map:   varint n, n x (key, record value)      live entries, ascending keys
//          varint d, d x key                      deleted keys, ascending
//          varint P, P x u64 LE                   peers of the winning writes
//          per key (live and deleted, ascending): varint peer index, varint Lamport
//   list:  varint n, n x record value; varint P, P x u64 LE peers;
//          column container: peer index, counter, Lamport - counter (DeltaRle)
//   text:  string; varint P, P x u64 LE peers;
//          varint 3; varint 4, 4 x column (peer index, counter, Lamport - counter, len: DeltaRle)
//          varint k, k x style key; varint m, m x (varint 3, varint key index, record value, u8)
//          span len: >0 a run of text, 0 a style start (next mark), -1 a style end
//   counter: f64 LE; other kinds: empty

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvo/doc/doc_inner.h"
#include "zuvo/columnar/byte_io.h"
#include "zuvo/common/container_id.h"
#include "zuvo/common/error.h"
#include "zuvo/common/result.h"
#include "zuvo/common/value.h"

namespace zuvo::encoding {

// One container's state-table entry and the registered child containers its state holds, in
// the order the entry holds them. The caller holds the document's state lock.
struct EncodedEntry {
  Bytes entry;
  std::vector<ContainerID> children;
};
EncodedEntry encode_container_entry(doc::DocInner& d, uint32_t idx, const ContainerID& id,
                                    uint64_t depth, const std::optional<ContainerID>& parent);

// One decoded state-table entry.
struct DecodedContainer {
  ContainerID id;
  ContainerType kind = ContainerType::Map;
  uint64_t depth = 0;
  std::optional<ContainerID> parent;
  ZuvoValue value;  // map value, list value or the text as a string
};
Result<DecodedContainer, ZuvoError> decode_container_entry(ByteView key, ByteView value);
// The state table of a snapshot (without "fr"), every entry decoded.
Result<std::vector<DecodedContainer>, ZuvoError> decode_state_table(ByteView table);

// The header of container `id`'s entry (kind, depth and parent) from `r`, checked: the kind must
// be the id's, a root has no parent and depth 1, any other container a parent and a depth of
// at least 1. What loading reads of every entry.
Result<void, ZuvoError> read_entry_head(ByteReader& r, const ContainerID& id, ContainerType& kind,
                                        uint64_t& depth, std::optional<ContainerID>& parent);

// One entry: the header, and either the value (to inspect) or the whole state (to load).
struct StateEntry {
  DecodedContainer head;
  std::unique_ptr<doc::ContainerStateBox> state;
};
// The entry of container `id`: its header always, its state when `full`.
Result<StateEntry, ZuvoError> decode_entry_value(const ContainerID& id, ByteView value, bool full);

// The parts of a map's entry after its header, for reading a map without building its state:
// the live entries and the deleted keys, each in ascending key order (with `texts`, string
// values are left in the entry as EncodedMapScratch::texts describes), then the peer table.
Result<void, ZuvoError> read_map_keys(
    ByteReader& r, std::vector<std::pair<std::string_view, ZuvoValue>>& live,
    std::vector<std::string_view>& dead,
    std::vector<std::optional<std::string_view>>* texts = nullptr);
Result<void, ZuvoError> read_peer_table(ByteReader& r, std::vector<PeerID>& peers);

}  // namespace zuvo::encoding
