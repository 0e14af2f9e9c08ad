// libFuzzer target: envelopes and their bodies. The checksum would stop almost every mutation,
// so the bodies are also fed to their decoders directly.
#include <cstddef>
#include <cstdint>

#include "encoding/envelope.h"
#include "encoding/snapshot.h"
#include "zuvo/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuvo::ByteView bytes(data, size);
  (void)zuvo::from_snapshot(bytes);
  zuvo::ZuvoDoc doc;
  (void)zuvo::import_doc(doc, bytes);
  auto h = zuvo::encoding::parse_header_and_body(bytes, false);
  if (!h) return 0;
  if (auto u = zuvo::encoding::decode_updates(h->body)) {
    zuvo::ZuvoDoc d;
    (void)zuvo::encoding::import_block_changes(d, std::move(*u));
  }
  if (auto s = zuvo::encoding::parse_snapshot_body(h->body)) {
    zuvo::ZuvoDoc d;
    (void)zuvo::encoding::decode_snapshot_inner(d, *s);
    if (s->state) (void)zuvo::encoding::decode_state_table(zuvo::ByteView(*s->state));
  }
  zuvo::ZuvoDoc busy;
  (void)busy.get_map("m").insert("k", 1);
  busy.commit();
  (void)zuvo::encoding::merge_snapshot_oplog(busy, h->body);
  return 0;
}
