// Figures for the column encodings and the hot vocabulary types: encode and decode throughput of
// each strategy on column shapes the change blocks produce, version-vector lookups and interned
// key construction. Prints one JSON object.
//
//   zuvo-columnar-bench [values]

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "zuvo/columnar/columnar.h"
#include "zuvo/common/internal_string.h"
#include "zuvo/common/version_vector.h"

using namespace zuvo;

namespace {

// Thread CPU time: the figures stay comparable on a busy machine.
double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Ends the process with status 1 and does not return, so callers may dereference a result right
// after checking it. The JSON is printed at the end of main, so a failed check leaves standard
// output empty.
void die(const char* what) {
  std::fprintf(stderr, "zuvo-columnar-bench: %s failed\n", what);
  std::exit(1);
}

// Results of timed loops are stored here; a volatile store must be carried out, so the compiler
// can't discard the work that leads up to it.
volatile std::uint64_t g_sink;

struct Figure {
  std::string name;
  std::size_t values;
  std::size_t bytes;
  double encode_ms;
  double decode_ms;
};

// Runs each callable once, encode first, since its bytes are what decode gets. The decode
// callables also compare their result with the source column, so decode_ms includes that
// comparison.
template <typename Enc, typename Dec>
Figure measure(const char* name, std::size_t n, Enc&& encode, Dec&& decode) {
  double t0 = now_ms();
  Bytes bytes = encode();
  double t1 = now_ms();
  decode(bytes);
  double t2 = now_ms();
  return {name, n, bytes.size(), t1 - t0, t2 - t1};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  // The fixed seed gives the same columns on every run with the same n. The data below draws from
  // this one generator in turn, so an added or removed draw changes what is generated after it.
  std::mt19937_64 rng(1);
  std::vector<Figure> figures;

  // Typing: positions that advance by one, with an occasional jump.
  std::vector<std::int32_t> positions(n);
  std::int32_t pos = 0;
  // A jump also sets pos, so counting goes on from the new place: 7, 8, 41230, 41231. Between
  // jumps the differences are all 1 and form long runs.
  for (auto& p : positions)
    p = (rng() % 50 == 0) ? (pos = static_cast<std::int32_t>(rng() % 100000)) : ++pos;
  figures.push_back(measure(
      "delta_rle_i32_typing", n, [&] { return encode_delta_rle<std::int32_t>(positions); },
      [&](const Bytes& b) {
        auto v = decode_delta_rle<std::int32_t>(b, n);
        if (!v || *v != positions) die("delta_rle decode");
      }));

  std::vector<std::uint32_t> random_u32(n);
  for (auto& v : random_u32) v = static_cast<std::uint32_t>(rng());
  figures.push_back(measure(
      "any_rle_u32_random", n, [&] { return encode_any_rle<std::uint32_t>(random_u32); },
      [&](const Bytes& b) {
        auto v = decode_any_rle<std::uint32_t>(b, n);
        if (!v || *v != random_u32) die("any_rle decode");
      }));

  std::vector<std::uint8_t> kinds(n);
  // About one value in eight is 11, so runs of 5 average eight values.
  for (auto& k : kinds) k = rng() % 8 == 0 ? 11 : 5;
  figures.push_back(measure(
      "any_rle_u8_value_kinds", n, [&] { return encode_any_rle<std::uint8_t>(kinds); },
      [&](const Bytes& b) {
        auto v = decode_any_rle<std::uint8_t>(b, n);
        if (!v || *v != kinds) die("any_rle u8 decode");
      }));

  std::vector<std::int64_t> lamports(n);
  std::int64_t lamport = 0;
  // A step is 1, or for about one in four 1 to 300, so the values strictly rise. Steps of 1, 1 and
  // 121 give 1, 2, 123, and the changes between steps are 0 and 120.
  for (auto& l : lamports)
    l = (lamport += 1 + static_cast<std::int64_t>(rng() % 4 == 0 ? rng() % 300 : 0));
  figures.push_back(measure(
      "delta_of_delta_lamports", n,
      [&] {
        // This encoder can fail, so its result is checked; returning *b by value puts a copy
        // within encode_ms.
        auto b = encode_delta_of_delta<std::int64_t>(lamports);
        if (!b) die("delta_of_delta encode");
        return *b;
      },
      [&](const Bytes& b) {
        auto v = decode_delta_of_delta<std::int64_t>(b, n);
        if (!v || *v != lamports) die("delta_of_delta decode");
      }));

  std::vector<bool> flags(n);
  // vector<bool> yields proxy objects, not bool references, so the auto& loop used for the other
  // columns would not compile.
  for (std::size_t i = 0; i < n; ++i) flags[i] = rng() % 10 != 0;
  figures.push_back(measure(
      "bool_rle_deps", n, [&] { return encode_bool_rle(flags); },
      [&](const Bytes& b) {
        auto v = BoolRleDecoder(b).decode_n(n);
        if (!v || *v != flags) die("bool_rle decode");
      }));

  // Version vector with many peers (every process run adds one): lookups and raises.
  VersionVector vv;
  std::vector<PeerID> peers(2000);
  for (auto& p : peers) {
    p = rng();
    vv.set_end(p, 1);
  }
  double t0 = now_ms();
  std::uint64_t sum = 0;
  // Every peer got an entry before the clock started. Each read comes before the raise, and a
  // peer's counters grow by 2000 per round: peers[0] gets 0, 2000, 4000.
  for (std::size_t i = 0; i < n; ++i) {
    PeerID p = peers[i % peers.size()];
    sum += static_cast<std::uint64_t>(vv.get(p));
    vv.extend_to_include_end_id(ID(p, static_cast<Counter>(i)));
  }
  double vv_ms = now_ms() - t0;
  g_sink = sum;

  // Interned keys: construction of repeated long keys, and copies.
  std::vector<std::string> texts;
  // Counting from 100000 keeps the suffix at six digits, so the texts have equal length and differ
  // only in their last three characters.
  for (int i = 0; i < 1000; ++i)
    texts.push_back("0b1f6a2c-4d3e-4f5a-9b8c-" + std::to_string(100000 + i));
  t0 = now_ms();
  std::vector<InternalString> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.emplace_back(texts[i % texts.size()]);
  double intern_ms = now_ms() - t0;
  t0 = now_ms();
  std::size_t equal = 0;
  for (std::size_t i = 1; i < n; ++i) equal += keys[i] == keys[i - 1000 < i ? i - 1 : 0];
  double compare_ms = now_ms() - t0;
  g_sink = equal;

  std::printf("{\n  \"values\": %zu,\n  \"columns\": [\n", n);
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const Figure& f = figures[i];
    // Milliseconds times 1e6 are nanoseconds: 3 ms over 1,000,000 values is 3 ns each.
    std::printf(
        "    {\"name\": \"%s\", \"values\": %zu, \"bytes\": %zu, \"encode_ms\": %.3f, "
        "\"decode_ms\": %.3f, \"encode_ns_per_value\": %.2f, \"decode_ns_per_value\": %.2f}%s\n",
        f.name.c_str(), f.values, f.bytes, f.encode_ms, f.decode_ms, f.encode_ms * 1e6 / f.values,
        f.decode_ms * 1e6 / f.values, i + 1 < figures.size() ? "," : "");
  }
  std::printf("  ],\n");
  std::printf("  \"version_vector\": {\"peers\": %zu, \"get_and_extend_ns\": %.2f},\n",
              peers.size(), vv_ms * 1e6 / n);
  std::printf("  \"internal_string\": {\"intern_36_byte_key_ns\": %.2f, \"compare_ns\": %.2f}\n",
              intern_ms * 1e6 / n, compare_ms * 1e6 / n);
  std::printf("}\n");
  return 0;
}
