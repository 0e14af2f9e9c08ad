// zuvo-trace-bench TRACE.json.gz [--repeat N]
//
// Replays a text-editing trace through the public text operations, one commit per trace
// transaction, and prints one JSON object with the median timings (see bench-contract.md in the
// shared documents). Figures of formats that do not exist yet are null.

#include <sys/resource.h>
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

namespace {

struct Patch {
  uint32_t pos;
  uint32_t del;
  std::string ins;
};

struct Trace {
  std::string start;
  std::string end;
  std::vector<std::vector<Patch>> txns;
  size_t ops = 0;
};

bool read_gzip(const std::string& path, std::string* out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  bool ok = n == 0;
  gzclose(f);
  return ok;
}

bool parse_trace(const std::string& text, Trace* t, std::string* err) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *err = "not a JSON object";
    return false;
  }
  try {
    t->start = j.value("startContent", std::string());
    t->end = j.value("endContent", std::string());
    for (const auto& txn : j.at("txns")) {
      std::vector<Patch> patches;
      for (const auto& p : txn.at("patches")) {
        patches.push_back({p.at(0).get<uint32_t>(), p.at(1).get<uint32_t>(),
                           p.at(2).get<std::string>()});
      }
      t->ops += patches.size();
      t->txns.push_back(std::move(patches));
    }
  } catch (const std::exception& e) {
    *err = e.what();
    return false;
  }
  return true;
}

uint32_t scalar_count(const std::string& s) {
  uint32_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Applies the whole trace to a fresh document; returns false on an engine error.
bool apply(const Trace& t, zuvo::PeerID peer, double* ms, std::string* text_out) {
  zuvo::ZuvoDoc doc;
  if (!doc.set_peer_id(peer)) return false;
  doc.start_auto_commit();
  zuvo::ZuvoText text = doc.get_text("text");
  auto t0 = std::chrono::steady_clock::now();
  if (!t.start.empty()) {
    if (!text.insert(0, t.start)) return false;
    doc.commit();
  }
  for (const auto& txn : t.txns) {
    for (const Patch& p : txn) {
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
  auto t1 = std::chrono::steady_clock::now();
  *ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  *text_out = text.to_string();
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
  raw.clear();
  raw.shrink_to_fit();

  std::vector<double> apply_ms;
  bool matches = true;
  std::string final_text;
  for (int r = 0; r < repeat; ++r) {
    double ms = 0;
    if (!apply(trace, 1, &ms, &final_text)) return 1;
    apply_ms.push_back(ms);
    matches = matches && final_text == trace.end;
  }

  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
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
  out["snapshot_bytes"] = nullptr;
  out["encode_snapshot_ms"] = nullptr;
  out["decode_snapshot_ms"] = nullptr;
  out["updates_bytes"] = nullptr;
  out["encode_updates_ms"] = nullptr;
  out["import_updates_ms"] = nullptr;
  out["merge_ms"] = nullptr;
  out["merged_chars"] = nullptr;
  out["roundtrip_ok"] = nullptr;
  out["peak_rss_kb"] = ru.ru_maxrss;
  std::cout << out.dump() << std::endl;
  return 0;
}
