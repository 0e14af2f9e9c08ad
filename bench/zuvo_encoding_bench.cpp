// Replays an editing trace ({startContent, endContent, txns: [{patches: [[pos, del, text]]}]},
// gzipped JSON) into one text, then prints snapshot and update-stream figures as JSON.
//   zuvo-encoding-bench path/to/trace.json.gz
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "zuvo/doc.h"
#include "zuvo/encoding.h"

namespace {

// A file that can't be opened gives an empty string, which is not JSON, so main reports it as
// unreadable. The loop ends on gzread's 0 at the end of the data and on its -1 for an error,
// keeping what was read before.
std::string gunzip(const char* path) {
  gzFile f = gzopen(path, "rb");
  std::string out;
  if (!f) return out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s trace.json.gz\n", argv[0]);
    return 2;
  }
  // With exceptions turned off, bad input yields a discarded value, which is tested next.
  auto trace = nlohmann::json::parse(gunzip(argv[1]), nullptr, false);
  if (trace.is_discarded()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  zuvo::ZuvoDoc doc;
  zuvo::ZuvoText text = doc.get_text("text");
  (void)text.insert(0, trace.value("startContent", ""));
  size_t edits = 0;
  for (const auto& txn : trace["txns"]) {
    for (const auto& p : txn["patches"]) {
      // Positions refer to the text as the earlier patches left it, so order matters. Deleting
      // first puts the replacement at the same place: [1, 2, "X"] turns "abcd" into "ad", then
      // "aXd".
      uint32_t pos = p[0].get<uint32_t>(), del = p[1].get<uint32_t>();
      if (del) (void)text.delete_(pos, del);
      std::string ins = p[2].get<std::string>();
      if (!ins.empty()) (void)text.insert(pos, ins);
      ++edits;
    }
  }
  doc.commit();
  // The results of the edits are dropped above, so this comparison is what shows a replay that
  // went astray.
  bool same = text.to_string() == trace.value("endContent", "");

  auto t0 = std::chrono::steady_clock::now();
  auto snap = zuvo::export_doc(doc, zuvo::ExportMode::snapshot());
  double encode_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto loaded = zuvo::from_snapshot(*snap);
  double decode_ms = ms_since(t0);
  // An empty version asks for the whole history, which a fresh document needs; only the import is
  // timed.
  auto upd = zuvo::export_doc(doc, zuvo::ExportMode::updates({}));
  zuvo::ZuvoDoc fresh;
  t0 = std::chrono::steady_clock::now();
  auto st = zuvo::import_doc(fresh, *upd);
  double import_ms = ms_since(t0);
  // Compares with the replayed text, not with endContent, so this flag does not depend on
  // end_content_matches.
  bool loaded_ok = loaded && loaded->get_text("text").to_string() == text.to_string();

  nlohmann::ordered_json out = {
      {"edits", edits},
      {"end_content_matches", same},
      {"snapshot_bytes", snap->size()},
      {"encode_snapshot_ms", encode_ms},
      {"decode_snapshot_ms", decode_ms},
      {"snapshot_round_trip_ok", loaded_ok},
      {"updates_bytes", upd->size()},
      {"import_updates_ms", import_ms},
      {"import_updates_ok", st.has_value()},
  };
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
