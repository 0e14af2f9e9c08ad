// zuvo-open-floor-bench SNAPSHOT.zuvo [--repeat N]
//
// The floor under opening a snapshot: the work every open must do whatever the document is built
// into, each step timed on its own with the reference libraries and the engine's own decoders,
// one thread, nothing kept. Against it stands the yardstick of the workspace benchmark, reading
// the file and hashing it with SHA-256.
//
// Steps (every one of them is what an open does to every byte or entry it names):
//   read            the file into memory
//   sha256          the file's content hash
//   checksum        the envelope's xxHash32 over everything after the checksum
//   history_inflate the op-log table's blocks out of LZ4
//   history_outline every change block checked as a whole decode would check it (a damaged
//                   block must fail the open), without building its operations
//   history_decode  (beside it, not counted) every change block decoded whole
//   state_inflate   the state table's blocks out of LZ4
//   state_heads     every entry's container id, kind, depth and parent
//   state_values    the live entries of every map and the elements of every list (the repair
//                   walk reads every page's block list and every block's id and position)
//
// Building the document from what was read (registering containers, placing them, indexing the
// history) is left out: the figures are a floor, not a design. `two_core_floor_ms` spreads the
// sum perfectly over two cores; the budget is three times the yardstick.
//
// Prints one JSON object with the median of each figure over the runs.

#include <openssl/evp.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zuvo/encoding/change_block.h"
#include "zuvo/encoding/envelope.h"
#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/encoding/state_entry.h"
#include "zuvo/encoding/value_codec.h"
#include "zuvo/kv/block.h"
#include "zuvo/kv/sstable.h"

namespace {

using zuvo::ByteReader;
using zuvo::ByteView;
using zuvo::Bytes;

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "zuvo-open-floor-bench: " << what << "\n";
  std::exit(1);
}

template <typename R>
auto must(R r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) fail("cannot open " + path);
  const auto size = static_cast<size_t>(in.tellg());
  Bytes bytes(size);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    fail("cannot read " + path);
  return bytes;
}

struct Table {
  std::shared_ptr<const zuvo::kv::SsTable> sst;
  std::vector<std::shared_ptr<const zuvo::kv::Block>> blocks;
};

// Parses the table's index and inflates every block; the blocks stay for the next step.
Table inflate(ByteView bytes, const std::shared_ptr<const Bytes>& owner) {
  Table t;
  t.sst = must(zuvo::kv::SsTable::import_all(zuvo::kv::Segment{owner, bytes},
                                             /*check_checksum=*/false),
               "table");
  t.blocks.reserve(t.sst->block_count());
  for (size_t b = 0; b < t.sst->block_count(); ++b) {
    t.blocks.push_back(must(zuvo::kv::Block::decode(t.sst->stored_block_owner(b),
                                                    t.sst->stored_block(b), t.sst->block_meta(b)),
                            "block"));
  }
  return t;
}

// Steps over one value in record form, checking its strings.
bool skim_record(ByteReader& r, int depth) {
  if (depth > zuvo::encoding::kMaxValueDepth) return false;
  auto tag = r.read_varint();
  if (!tag) return false;
  switch (*tag) {
    case 0:
      return true;
    case 1:
      return r.read_u8().has_value();
    case 2:
      return r.read_bytes(8).has_value();
    case 3:
      return r.read_varint().has_value();
    case 4:
      return zuvo::encoding::read_utf8_string(r).has_value();
    case 5:
    case 6: {
      auto n = r.read_varint();
      if (!n || *n > r.remaining()) return false;
      for (uint64_t i = 0; i < *n; ++i) {
        if (*tag == 6 && !zuvo::encoding::read_utf8_string(r)) return false;
        if (!skim_record(r, depth + 1)) return false;
      }
      return true;
    }
    case 7:
      return zuvo::encoding::read_container_id_record(r).has_value();
    case 8:
      return r.read_byte_string().has_value();
    default:
      return false;
  }
}

// Calls `f` on every change block of the op-log table (the entries under 12-byte keys).
template <typename F>
void for_each_change_block(const Table& t, F&& f) {
  for (const auto& block : t.blocks) {
    for (size_t i = 0; i < block->len(); ++i) {
      const ByteView value = block->value_at(i);
      if (block->key_at(i).size() == zuvo::ID::kByteSize && !value.empty()) f(value);
    }
  }
}

// Calls `f(key, value)` on every container entry of the state table ("fr" left out).
template <typename F>
void for_each_state_entry(const Table& t, F&& f) {
  Bytes key;
  for (const auto& block : t.blocks) {
    for (size_t i = 0; i < block->len(); ++i) {
      const ByteView value = block->value_at(i);
      if (value.empty()) continue;
      block->key_into(i, key);
      if (key.size() == 2 && key[0] == 'f' && key[1] == 'r') continue;
      f(ByteView(key), value);
    }
  }
}

// Reads an entry's header as loading does: kind, depth and parent, checked against the id.
void read_entry_header(ByteReader& r, const zuvo::ContainerID& id) {
  zuvo::ContainerType kind = zuvo::ContainerType::Map;
  uint64_t depth = 0;
  std::optional<zuvo::ContainerID> parent;
  must(zuvo::encoding::read_entry_head(r, id, kind, depth, parent), "state entry header");
}

bool has_value_read(const zuvo::ContainerID& id) {
  const auto kind = id.container_type().kind();
  return kind == zuvo::ContainerKind::Map || kind == zuvo::ContainerKind::List;
}

struct Figures {
  std::map<std::string, double> ms;
  size_t history_blocks = 0, history_bytes = 0, changes = 0, ops = 0;
  size_t entries = 0, maps = 0, lists = 0, state_value_bytes = 0;
};

Figures run_once(const std::string& path) {
  Figures f;
  double t = now_ms();
  auto file = std::make_shared<const Bytes>(read_file(path));
  f.ms["read"] = now_ms() - t;

  t = now_ms();
  unsigned char digest[32];
  if (EVP_Digest(file->data(), file->size(), digest, nullptr, EVP_sha256(), nullptr) != 1)
    fail("sha256");
  f.ms["sha256"] = now_ms() - t;

  t = now_ms();
  const auto header =
      must(zuvo::encoding::parse_header_and_body(ByteView(*file), /*check_checksum=*/true),
           "envelope");
  f.ms["checksum"] = now_ms() - t;
  const auto views = must(zuvo::encoding::parse_snapshot_views(header.body), "sections");
  if (!views.state) fail("snapshot without state");

  t = now_ms();
  Table history = inflate(views.oplog, file);
  f.ms["history_inflate"] = now_ms() - t;
  t = now_ms();
  for_each_change_block(history, [&](ByteView value) {
    auto decoded = must(zuvo::encoding::decode_block(value), "change block");
    ++f.history_blocks;
    f.history_bytes += value.size();
    f.changes += decoded.changes.size();
    for (const auto& c : decoded.changes) f.ops += c.ops.size();
  });
  f.ms["history_decode"] = now_ms() - t;
  t = now_ms();
  for_each_change_block(history, [](ByteView value) {
    must(zuvo::encoding::outline_block(value), "change block outline");
  });
  f.ms["history_outline"] = now_ms() - t;

  t = now_ms();
  Table state = inflate(*views.state, file);
  f.ms["state_inflate"] = now_ms() - t;

  std::vector<bool> read_whole;  // by entry: a map or a list, whose value is read next
  t = now_ms();
  for_each_state_entry(state, [&](ByteView key, ByteView value) {
    const zuvo::ContainerID id = must(zuvo::ContainerID::from_bytes(key), "state key");
    ++f.entries;
    f.state_value_bytes += value.size();
    read_whole.push_back(has_value_read(id));
    if (read_whole.back()) return;
    ByteReader r(value);
    read_entry_header(r, id);
  });
  f.ms["state_heads"] = now_ms() - t;

  // Keys and headers first, values after, so that each figure is one kind of work; the key and
  // header of an entry whose value is read are read with the value. Values are skimmed, strings
  // checked and seen in place, nothing built: the least a reader of every block's id and
  // position can do.
  t = now_ms();
  size_t k = 0;
  for_each_state_entry(state, [&](ByteView key, ByteView value) {
    if (!read_whole[k++]) return;
    const zuvo::ContainerID id = must(zuvo::ContainerID::from_bytes(key), "state key");
    ByteReader r(value);
    read_entry_header(r, id);
    auto n = r.read_varint();
    if (!n) fail("state entry value");
    const bool map = id.container_type().kind() == zuvo::ContainerKind::Map;
    for (uint64_t e = 0; e < *n; ++e) {
      if (map) must(zuvo::encoding::read_utf8_string(r), "map key");
      if (!skim_record(r, 0)) fail("state entry value");
    }
    ++(map ? f.maps : f.lists);
  });
  f.ms["state_values"] = now_ms() - t;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (path.empty()) {
      path = a;
    } else {
      fail("usage: zuvo-open-floor-bench SNAPSHOT.zuvo [--repeat N]");
    }
  }
  if (path.empty()) fail("usage: zuvo-open-floor-bench SNAPSHOT.zuvo [--repeat N]");

  std::vector<Figures> runs;
  for (int i = 0; i < repeat; ++i) runs.push_back(run_once(path));
  const Figures& last = runs.back();

  nlohmann::ordered_json out;
  out["snapshot"] = path.substr(path.find_last_of('/') + 1);
  out["runs"] = repeat;
  out["history_blocks"] = last.history_blocks;
  out["history_bytes"] = last.history_bytes;
  out["changes"] = last.changes;
  out["ops"] = last.ops;
  out["state_entries"] = last.entries;
  out["state_maps"] = last.maps;
  out["state_lists"] = last.lists;
  out["state_value_bytes"] = last.state_value_bytes;
  // The history's check counts once: the outline accepts and refuses exactly the blocks the
  // whole decode does, without building the operations; the whole decode is shown beside it.
  double required = 0;
  nlohmann::ordered_json steps;
  for (const auto& [name, _] : last.ms) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.ms.at(name));
    const double m = median(v);
    steps[name + "_ms"] = m;
    if (name != "history_decode") required += m;
  }
  out["steps"] = steps;
  std::vector<double> yard;
  for (const auto& r : runs) yard.push_back(r.ms.at("read") + r.ms.at("sha256"));
  const double yardstick = median(yard);
  out["read_and_sha256_ms"] = yardstick;
  out["required_cpu_ms"] = required;
  out["two_core_floor_ms"] = required / 2;
  out["budget_ms"] = 3 * yardstick;
  out["two_core_floor_over_read_and_sha256"] = required / 2 / yardstick;
  std::cout << out.dump(2) << "\n";
  return 0;
}
