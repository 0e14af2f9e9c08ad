// libFuzzer target: envelopes and their bodies. The checksum would stop almost every mutation,
// so the bodies are also fed to their decoders directly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "zuvo/encoding/envelope.h"
#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/encoding/snapshot_load.h"
#include "zuvo/encoding/state_entry.h"
#include "zuvo/encoding/update_stream.h"
#include "zuvo/encoding.h"

namespace {

// Reads every container of a loaded document (what stayed encoded is decoded now), then saves
// it and loads the save again.
void read_everything(const zuvo::ZuvoDoc& doc) {
  (void)doc.get_deep_value();
  auto again = zuvo::export_doc(doc, zuvo::ExportMode::snapshot());
  if (!again) return;
  auto back = zuvo::from_snapshot(*again);
  if (!back) std::abort();
  (void)back->get_deep_value();
  zuvo::ZuvoDoc copy = zuvo::fork(doc);
  (void)copy.get_map("m").insert("k", 2);
  copy.commit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuvo::ByteView bytes(data, size);
  (void)zuvo::from_snapshot(bytes);
  zuvo::ZuvoDoc doc;
  (void)zuvo::import_doc(doc, bytes);
  // The input as the body of a sealed snapshot, loaded the way a workspace file is.
  auto sealed = std::make_shared<std::vector<uint8_t>>(zuvo::encoding::encode_with(
      zuvo::EncodeMode::FastSnapshot,
      [&](zuvo::Bytes& out) { out.insert(out.end(), data, data + size); }));
  if (auto loaded = zuvo::from_snapshot(std::shared_ptr<const std::vector<uint8_t>>(sealed)))
    read_everything(*loaded);
  auto h = zuvo::encoding::parse_header_and_body(bytes, false);
  if (!h) return 0;
  if (auto u = zuvo::encoding::decode_updates(h->body)) {
    zuvo::ZuvoDoc d;
    (void)zuvo::encoding::import_block_changes(d, std::move(*u));
  }
  if (auto s = zuvo::encoding::parse_snapshot_body(h->body)) {
    zuvo::ZuvoDoc d;
    if (zuvo::encoding::decode_snapshot_inner(d, *s)) read_everything(d);
    if (s->state) (void)zuvo::encoding::decode_state_table(zuvo::ByteView(*s->state));
  }
  zuvo::ZuvoDoc busy;
  (void)busy.get_map("m").insert("k", 1);
  busy.commit();
  (void)zuvo::encoding::merge_snapshot_oplog(busy, h->body);
  return 0;
}
