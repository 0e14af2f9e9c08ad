// Update streams (diagram in update_stream.h), and merging a snapshot's history the same way.
#include "zuvo/encoding/update_stream.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "zuvo/doc/doc_inner.h"

namespace zuvo::encoding {

using oplog::Change;
using oplog::Op;

namespace {

// Changes of `store` that `have` lacks, cut to their unknown tails, as one batch.
doc::ImportBatch collect_new_changes(const ChangeStore& store, std::vector<Change> changes,
                                          const VersionVector& have) {
  doc::ImportBatch batch;
  std::unordered_map<uint32_t, uint32_t> table;
  std::vector<Change> kept;
  for (Change& c : changes) {
    // The version vector gives the first counter still unknown for that peer. With 14 known, a
    // change covering 10 to 19 is sliced from offset 4 to 10 and keeps 14 to 19; one that ends at
    // or before 14 is dropped.
    Counter end = have.get(c.id.peer);
    if (c.ctr_end() <= end) continue;
    if (c.id.counter < end) c = c.slice(static_cast<uint32_t>(end - c.id.counter), c.atom_len());
    kept.push_back(std::move(c));
  }
  // Orders the kept pieces by lamport; the stable sort leaves changes with equal lamports in their
  // input order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
  for (Change& c : kept) {
    for (Op& op : c.ops) {
      // Operations arrive with container indexes of the store and leave with indexes of the batch,
      // numbered by first use. Store indexes 7, 2, 7 become 0, 1, 0, and the batch lists
      // containers 7 and 2.
      auto [it, fresh] = table.try_emplace(op.container, 0);
      if (fresh) {
        it->second = static_cast<uint32_t>(batch.containers.size());
        batch.containers.push_back(store.containers().at(op.container));
      }
      op.container = it->second;
    }
    batch.changes.push_back(std::move(c));
  }
  return batch;
}

Result<ImportStatus, ZuvoError> import_store(ZuvoDoc& doc, ChangeStore& store) {
  ZUVO_ASSIGN_OR_RETURN(std::vector<Change> changes, store.take_all_changes());
  // The commit has to come before the version vector is read, so that the comparison uses the
  // document's version after it. Changes are taken from the store first, so a failure there leaves
  // the document untouched.
  doc.commit();
  return doc.inner()->import_batch(collect_new_changes(store, std::move(changes), doc.oplog_vv()));
}

ChangeStore store_of(const ZuvoDoc& doc, const VersionVector& from, bool split) {
  ChangeStore store;
  store.insert_batch(doc.export_changes(from), split);
  return store;
}

}  // namespace

// Writes each block as a varint length followed by its bytes. There is no block count, and the
// stream ends where the buffer does.
Bytes encode_updates(const ZuvoDoc& doc, const VersionVector& from) {
  ChangeStore store = store_of(doc, from, false);
  Bytes out;
  (void)store.visit_block_bytes([&](const Bytes& b) {
    write_varint(out, b.size());
    write_bytes(out, b);
  });
  return out;
}

// Reverses the framing of encode_updates. An empty body gives an empty list, and one bad block
// fails the whole call.
Result<std::vector<BlockChanges>, ZuvoError> decode_updates(ByteView body) {
  std::vector<BlockChanges> blocks;
  ByteReader r(body);
  while (!r.at_end()) {
    auto len = r.read_varint();
    if (!len) return ZuvoError::DecodeError("decode_updates: invalid block length");
    size_t pos = r.position();
    if (*len > std::numeric_limits<size_t>::max() - pos)
      return ZuvoError::DecodeError("decode_updates: block length overflow");
    // With the length checked here, the read that follows has its bytes available and is used
    // without a further test.
    if (*len > r.remaining())
      return ZuvoError::DecodeError("decode_updates: truncated block payload");
    auto bytes = r.read_bytes(*len);
    ZUVO_ASSIGN_OR_RETURN(BlockChanges b, decode_block(*bytes));
    blocks.push_back(std::move(b));
  }
  return blocks;
}

Result<ImportStatus, ZuvoError> import_block_changes(ZuvoDoc& doc,
                                                     std::vector<BlockChanges> blocks) {
  // This store serves only as a common container registry and is given no changes.
  ChangeStore store;
  std::vector<Change> changes;
  for (BlockChanges& b : blocks) {
    // Each block numbers its containers by itself, so index 0 may mean different containers in two
    // blocks. The map translates them to the shared registry before changes from several blocks
    // are mixed.
    std::vector<uint32_t> map;
    for (const ContainerID& id : b.containers) map.push_back(store.containers().reg(id));
    for (Change& c : b.changes) {
      for (Op& op : c.ops) op.container = map[op.container];
      changes.push_back(std::move(c));
    }
  }
  doc.commit();
  doc::ImportBatch batch = collect_new_changes(store, std::move(changes), doc.oplog_vv());
  batch.text_checked = true;  // decode_block checked every text it read
  return doc.inner()->import_batch(std::move(batch));
}

// Expects a four-byte little-endian length and then that many bytes of history; bytes after them
// are ignored. The prefix 10 01 00 00 in hex means 272.
Result<ImportStatus, ZuvoError> merge_snapshot_oplog(ZuvoDoc& doc, ByteView body) {
  if (body.size() < 4) return ZuvoError::DecodeError("decode_oplog: missing length prefix");
  // The top byte is cast first because shifting it by 24 as a signed int could reach the sign bit.
  uint32_t n = body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<uint32_t>(body[3]) << 24);
  if (n > body.size() - 4) return ZuvoError::DecodeError("decode_oplog: invalid oplog length");
  ChangeStore store;
  ZUVO_TRY(store.import_all(body.subspan(4, n), ChangeStore::Keep::kChanges));
  return import_store(doc, store);
}

}  // namespace zuvo::encoding
