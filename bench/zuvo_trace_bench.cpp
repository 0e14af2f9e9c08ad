// zuvo-trace-bench TRACE.json.gz [--repeat N]
//
// Replays a text-editing trace through the public text operations, one commit per trace
// transaction, and prints one JSON object with the median timings (see bench-contract.md in the
// shared documents).

#include <sys/resource.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zuvo/doc.h"
#include "zuvo/encoding.h"

namespace {

// Decompresses a recorded editing session, parses it into transactions of patches, and replays it
// into a fresh document on every repeat. TraceReader fills a Trace through SAX callbacks; apply
// turns that into edits and hands back the document, which measure_formats and measure_merge then
// export, load and import. The Trace stays unchanged after parsing, so all repeats replay the same
// edits. Timings are collected per repeat and reduced to medians, while the correctness flags must
// hold in every repeat. An engine error stops the program without printing a result.
struct Patch {
  uint32_t pos;
  uint32_t del;
  std::string ins;
};

// The text before the first transaction, the text expected after the last one, and the
// transactions in file order. Patches must be replayed in order, since each position refers to the
// text left by the patches before it.
struct Trace {
  std::string start;
  std::string end;
  std::vector<std::vector<Patch>> txns;
  // Counts patches, not transactions: two transactions of three patches each give 6.
  size_t ops = 0;
};

// Appends the decompressed content to out in chunks of up to 64 KiB. On failure out may already
// hold part of the data, so the caller must not use it.
bool read_gzip(const std::string& path, std::string* out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  // gzread returns 0 at the end of the data and -1 on an error, so the last n tells the two apart.
  bool ok = n == 0;
  gzclose(f);
  return ok;
}

// SAX reader: keeps only what the replay needs, so the parsed document never exists as a tree.
class TraceReader : public nlohmann::json::json_sax_t {
 public:
  explicit TraceReader(Trace* t) : t_(t) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  // Any negative number becomes -1, which is enough for number() to refuse it inside a patch and
  // ignore it elsewhere.
  bool number_integer(number_integer_t v) override { return number(v < 0 ? -1 : v); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<int64_t>(v)); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    // Strings are told apart by depth and key: one open frame means a direct member of the
    // top-level object. The test has to come before value(), which moves the index on.
    if (frames_.size() == 1 && frames_[0].key == "startContent") t_->start = std::move(s);
    else if (frames_.size() == 1 && frames_[0].key == "endContent") t_->end = std::move(s);
    else if (in_patch() && frames_.back().index == 2) patch_.ins = std::move(s);
    return value();
  }
  bool start_object(std::size_t) override {
    // Two open frames under "txns" are the top-level object and the txns array, so the object
    // starting here is a new transaction.
    if (frames_.size() == 2 && frames_[0].key == "txns") txn_.clear();
    frames_.push_back({false, {}, 0});
    return true;
  }
  bool end_object() override {
    // The frame is popped first, so the depth tested below is that of the enclosing container,
    // matching the test in start_object.
    frames_.pop_back();
    if (frames_.size() == 2 && frames_[0].key == "txns") {
      t_->ops += txn_.size();
      t_->txns.push_back(std::move(txn_));
      txn_.clear();
    }
    return value_done();
  }
  bool start_array(std::size_t) override {
    // Four open frames are the top-level object, the txns array, the transaction object and its
    // patches array. The array starting now is one patch, and resetting patch_ keeps values of the
    // previous patch out of it.
    if (frames_.size() == 4 && frames_[0].key == "txns" && frames_[2].key == "patches")
      patch_ = Patch{0, 0, {}};
    frames_.push_back({true, {}, 0});
    return true;
  }
  bool end_array() override {
    // Must be asked before the pop, because in_patch() looks at the frame that is about to go.
    bool was_patch = in_patch();
    frames_.pop_back();
    if (was_patch) txn_.push_back(std::move(patch_));
    return value_done();
  }
  bool key(string_t& k) override {
    // The key stays on its object's frame while the value is parsed, so nested callbacks can see
    // which member they are under.
    frames_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) override {
    // Returning false ends the parse; the message is kept for parse_trace to report.
    error = e.what();
    return false;
  }
  std::string error;

 private:
  // One open container. For an object, key is the member being read; for an array, index is the
  // position of the next element.
  struct Frame {
    bool is_array;
    std::string key;
    size_t index;
  };
  // True directly inside a patch array: for [5, 2, "ab"] the fifth frame is that array, and its
  // index runs 0 for the position, 1 for the delete count and 2 for the inserted text.
  bool in_patch() const {
    return frames_.size() == 5 && frames_[0].key == "txns" && frames_[2].key == "patches" &&
           frames_[4].is_array;
  }
  bool number(int64_t v) {
    if (in_patch()) {
      // The range is checked before narrowing to 32 bits. An unsigned value too large for int64_t
      // arrives here as negative and is refused too.
      if (v < 0 || v > UINT32_MAX) {
        error = "a patch position or count out of range";
        return false;
      }
      if (frames_.back().index == 0) patch_.pos = static_cast<uint32_t>(v);
      if (frames_.back().index == 1) patch_.del = static_cast<uint32_t>(v);
    }
    return value();
  }
  bool value() { return value_done(); }
  // Runs after every finished value, including a nested array or object once its own frame is
  // popped, so the parent array's index counts whole elements. Object frames keep their index at
  // 0.
  bool value_done() {
    if (!frames_.empty() && frames_.back().is_array) ++frames_.back().index;
    return true;
  }

  Trace* t_;
  std::vector<Frame> frames_;
  std::vector<Patch> txn_;
  Patch patch_;
};

// Returns false with a message in err. A callback that stops the parse itself, as number() does,
// sets the reader's error first; the general message covers an empty one.
bool parse_trace(const std::string& text, Trace* t, std::string* err) {
  TraceReader reader(t);
  if (!nlohmann::json::sax_parse(text, &reader)) {
    *err = reader.error.empty() ? "malformed trace" : reader.error;
    return false;
  }
  return true;
}

// Counts Unicode characters in UTF-8 by skipping continuation bytes, those of the form 10xxxxxx.
// The two bytes C3 A9 count as 1.
uint32_t scalar_count(const std::string& s) {
  uint32_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Works on its own copy, so the caller's samples keep their order. It needs at least one sample,
// which main ensures by refusing a repeat below 1. For 4, 1, 3, 2 it gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Applies the whole trace to a fresh document; returns false on an engine error.
double thread_cpu_ms() {
  // The clock covers the calling thread alone; work done on another thread would not show in it.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Replays the trace as the given peer. The clocks cover the starting text, all patches and all
// commits, but not the setup of the document or reading the final text. The outputs are written
// only on success.
bool apply(const Trace& t, zuvo::PeerID peer, double* ms, double* cpu_ms, std::string* text_out,
           zuvo::ZuvoDoc* doc_out) {
  zuvo::ZuvoDoc doc;
  if (!doc.set_peer_id(peer)) return false;
  doc.start_auto_commit();
  zuvo::ZuvoText text = doc.get_text("text");
  auto t0 = std::chrono::steady_clock::now();
  double c0 = thread_cpu_ms();
  if (!t.start.empty()) {
    if (!text.insert(0, t.start)) return false;
    doc.commit();
  }
  for (const auto& txn : t.txns) {
    for (const Patch& p : txn) {
      // Deletion comes first and the insertion uses the same position, so a patch of 5, 2, "ab"
      // replaces the two characters at 5. Empty halves are skipped and make no call to the engine.
      if (p.del > 0) {
        auto r = text.delete_(p.pos, p.del);
        if (!r) {
          std::cerr << "delete failed: " << r.error().message() << "\n";
          return false;
        }
      }
      if (!p.ins.empty()) {
        auto r = text.insert(p.pos, p.ins);
        if (!r) {
          std::cerr << "insert failed: " << r.error().message() << "\n";
          return false;
        }
      }
    }
    doc.commit();
  }
  // Taken before the final text is read, which keeps that cost out of the wall time.
  auto t1 = std::chrono::steady_clock::now();
  *ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  *cpu_ms = thread_cpu_ms() - c0;
  *text_out = text.to_string();
  *doc_out = doc;
  return true;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Results of one measure_formats call. main passes the same object on every repeat, so the times
// are copied out after each call and the byte sizes printed are those of the last repeat.
struct FormatFigures {
  size_t snapshot_bytes = 0, updates_bytes = 0;
  double encode_snapshot_ms = 0, decode_snapshot_ms = 0;
  double encode_updates_ms = 0, import_updates_ms = 0;
  double decode_snapshot_cpu_ms = 0, import_updates_cpu_ms = 0;
  bool roundtrip_ok = false;
  bool snapshot_reexport_equal = false;
};

// Snapshot and update-stream steps over replica A; false on an engine error.
bool measure_formats(const zuvo::ZuvoDoc& a, const std::string& a_text, FormatFigures* f) {
  auto t0 = std::chrono::steady_clock::now();
  auto snapshot = zuvo::export_doc(a, zuvo::ExportMode::snapshot());
  f->encode_snapshot_ms = ms_since(t0);
  if (!snapshot) {
    std::cerr << "snapshot export failed: " << snapshot.error().message() << "\n";
    return false;
  }
  f->snapshot_bytes = snapshot->size();

  t0 = std::chrono::steady_clock::now();
  double c0 = thread_cpu_ms();
  auto loaded = zuvo::from_snapshot(*snapshot);
  // Reading the text belongs to the timed step, so decoding put off until the first read would be
  // counted as well. The error check waits until the clocks are read.
  std::string snapshot_text = loaded ? loaded->get_text("text").to_string() : std::string();
  f->decode_snapshot_ms = ms_since(t0);
  f->decode_snapshot_cpu_ms = thread_cpu_ms() - c0;
  if (!loaded) {
    std::cerr << "snapshot load failed: " << loaded.error().message() << "\n";
    return false;
  }
  // Outside the timings: the loaded document is exported again and compared byte for byte with the
  // snapshot it came from.
  auto again = zuvo::export_doc(*loaded, zuvo::ExportMode::snapshot());
  f->snapshot_reexport_equal = again && *again == *snapshot;

  t0 = std::chrono::steady_clock::now();
  // Starts from an empty version, because the receiving document below has no history to build on.
  auto updates = zuvo::export_doc(a, zuvo::ExportMode::updates(zuvo::VersionVector()));
  f->encode_updates_ms = ms_since(t0);
  if (!updates) {
    std::cerr << "update export failed: " << updates.error().message() << "\n";
    return false;
  }
  f->updates_bytes = updates->size();

  zuvo::ZuvoDoc fresh;
  t0 = std::chrono::steady_clock::now();
  c0 = thread_cpu_ms();
  auto imported = zuvo::import_doc(fresh, *updates);
  std::string updates_text = fresh.get_text("text").to_string();
  f->import_updates_ms = ms_since(t0);
  f->import_updates_cpu_ms = thread_cpu_ms() - c0;
  if (!imported) {
    std::cerr << "update import failed: " << imported.error().message() << "\n";
    return false;
  }
  // Both ways of rebuilding the document must give exactly the text of the replica they came from.
  // A difference is not an engine error: it only clears the flag.
  f->roundtrip_ok = snapshot_text == a_text && updates_text == a_text;
  return true;
}

// Step 5: replica B types the whole trace too (not timed), then imports A's updates.
bool measure_merge(const zuvo::ZuvoDoc& a, const Trace& trace, double* merge_ms,
                   double* merge_cpu_ms, size_t* merged_chars) {
  auto updates = zuvo::export_doc(a, zuvo::ExportMode::updates(zuvo::VersionVector()));
  if (!updates) return false;
  double ms = 0, cpu = 0;
  std::string text;
  zuvo::ZuvoDoc b;
  // Replica B types as peer 2 while A was peer 1, so the import meets the edits of a different
  // peer. The times of this replay are dropped.
  if (!apply(trace, 2, &ms, &cpu, &text, &b)) return false;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = thread_cpu_ms();
  auto imported = zuvo::import_doc(b, *updates);
  std::string merged = b.get_text("text").to_string();
  *merge_ms = ms_since(t0);
  *merge_cpu_ms = thread_cpu_ms() - c0;
  if (!imported) {
    std::cerr << "merge import failed: " << imported.error().message() << "\n";
    return false;
  }
  *merged_chars = scalar_count(merged);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (path.empty()) {
      path = argv[i];
    } else {
      std::cerr << "usage: zuvo-trace-bench TRACE.json.gz [--repeat N]\n";
      return 2;
    }
  }
  // A repeat count that is not a number becomes 0 through atoi and is refused here. Usage errors
  // exit with 2, failures later on with 1.
  if (path.empty() || repeat < 1) {
    std::cerr << "usage: zuvo-trace-bench TRACE.json.gz [--repeat N]\n";
    return 2;
  }
  std::string raw, err;
  Trace trace;
  if (!read_gzip(path, &raw)) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  if (!parse_trace(raw, &trace, &err)) {
    std::cerr << "bad trace: " << err << "\n";
    return 1;
  }
  // The parsed trace holds its own strings, so the decompressed JSON can be released before the
  // replays allocate their documents.
  raw.clear();
  raw.shrink_to_fit();

  std::vector<double> apply_ms, apply_cpu_ms;
  std::vector<double> enc_snap_ms, dec_snap_ms, enc_upd_ms, imp_upd_ms;
  std::vector<double> dec_snap_cpu_ms, imp_upd_cpu_ms, merge_ms, merge_cpu_ms;
  size_t merged_chars = 0;
  bool matches = true, roundtrip_ok = true, reexport_equal = true;
  std::string final_text;
  FormatFigures figures;
  for (int r = 0; r < repeat; ++r) {
    double ms = 0, cpu = 0;
    zuvo::ZuvoDoc a;
    if (!apply(trace, 1, &ms, &cpu, &final_text, &a)) return 1;
    apply_ms.push_back(ms);
    apply_cpu_ms.push_back(cpu);
    // A wrong final text does not stop the run; one bad repeat is enough to make matches_end false
    // in the output.
    matches = matches && final_text == trace.end;
    if (!measure_formats(a, final_text, &figures)) return 1;
    enc_snap_ms.push_back(figures.encode_snapshot_ms);
    dec_snap_ms.push_back(figures.decode_snapshot_ms);
    enc_upd_ms.push_back(figures.encode_updates_ms);
    imp_upd_ms.push_back(figures.import_updates_ms);
    dec_snap_cpu_ms.push_back(figures.decode_snapshot_cpu_ms);
    imp_upd_cpu_ms.push_back(figures.import_updates_cpu_ms);
    roundtrip_ok = roundtrip_ok && figures.roundtrip_ok;
    reexport_equal = reexport_equal && figures.snapshot_reexport_equal;
    double mms = 0, mcpu = 0;
    if (!measure_merge(a, trace, &mms, &mcpu, &merged_chars)) return 1;
    merge_ms.push_back(mms);
    merge_cpu_ms.push_back(mcpu);
  }

  struct rusage ru{};
  // Read after the last repeat, so the peak covers the whole process, including decompression,
  // parsing and the merge replicas.
  getrusage(RUSAGE_SELF, &ru);
  // Keeps the part after the last slash, or the whole path when there is none: "data/a.json.gz"
  // becomes "a.json.gz".
  std::string name = path.substr(path.find_last_of('/') == std::string::npos
                                     ? 0
                                     : path.find_last_of('/') + 1);
  nlohmann::ordered_json out;
  out["system"] = "zuvo 0.1.0";
  out["trace"] = name;
  out["ops"] = trace.ops;
  out["final_chars"] = scalar_count(final_text);
  out["matches_end"] = matches;
  out["apply_ms"] = median(apply_ms);
  // Extra: CPU time of the apply step, steadier than wall time on a shared machine.
  out["apply_cpu_ms"] = median(apply_cpu_ms);
  out["snapshot_bytes"] = figures.snapshot_bytes;
  out["encode_snapshot_ms"] = median(enc_snap_ms);
  out["decode_snapshot_ms"] = median(dec_snap_ms);
  out["decode_snapshot_cpu_ms"] = median(dec_snap_cpu_ms);
  out["updates_bytes"] = figures.updates_bytes;
  out["encode_updates_ms"] = median(enc_upd_ms);
  out["import_updates_ms"] = median(imp_upd_ms);
  out["import_updates_cpu_ms"] = median(imp_upd_cpu_ms);
  out["merge_ms"] = median(merge_ms);
  out["merge_cpu_ms"] = median(merge_cpu_ms);
  out["merged_chars"] = merged_chars;
  out["roundtrip_ok"] = roundtrip_ok;
  // Extra: a loaded snapshot exports to the same bytes.
  out["snapshot_reexport_equal"] = reexport_equal;
  out["peak_rss_kb"] = ru.ru_maxrss;
  std::cout << out.dump() << std::endl;
  return 0;
}
