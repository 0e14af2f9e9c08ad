// Random concurrent edits on several replicas, exchanged in random orders, must converge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "test_util.h"
#include "zuvo/doc.h"

namespace zuvo {
namespace {

class Fuzzer {
 public:
  explicit Fuzzer(uint64_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }

  void edit(ZuvoDoc& doc) {
    switch (below(6)) {
      case 0: edit_map(doc.get_map("m")); break;
      case 1: case 2: edit_list(doc.get_list("l")); break;
      default: edit_text(doc.get_text("t")); break;
    }
  }

 private:
  void edit_map(ZuvoMap m) {
    std::string key = "k" + std::to_string(below(4));
    switch (below(4)) {
      case 0: (void)m.insert(key, static_cast<int64_t>(below(100))); break;
      case 1: (void)m.delete_(key); break;
      case 2: {
        auto t = m.get_or_create_container("text", ZuvoText());
        if (t) edit_text(*t);
        break;
      }
      default: (void)m.insert_container(key, ZuvoList()); break;
    }
  }
  void edit_list(ZuvoList l) {
    uint32_t len = l.len();
    switch (below(4)) {
      case 0: case 1: (void)l.insert(below(len + 1), static_cast<int64_t>(below(1000))); break;
      case 2:
        if (len > 0) {
          uint32_t p = below(len);
          (void)l.delete_(p, 1 + below(std::min(3u, len - p)));
        }
        break;
      default: {
        auto child = l.insert_container(below(len + 1), ZuvoMap());
        if (child) (void)child->insert("v", static_cast<int64_t>(below(10)));
        break;
      }
    }
  }
  void edit_text(ZuvoText t) {
    static const char* kWords[] = {"a", "bc", "\xC3\xA9t\xC3\xA9", "xyz ", "\xF0\x9F\x98\x80"};
    static const char* kKeys[] = {"bold", "link", "italic", "comment"};
    uint32_t len = t.len_unicode();
    switch (below(5)) {
      case 0: case 1: (void)t.insert(below(len + 1), kWords[below(5)]); break;
      case 2:
        if (len > 0) {
          uint32_t p = below(len);
          (void)t.delete_(p, 1 + below(std::min(4u, len - p)));
        }
        break;
      case 3:
        if (len > 1) {
          uint32_t s = below(len - 1);
          uint32_t e = s + 1 + below(len - s);
          (void)t.mark(s, e, kKeys[below(4)], below(2) ? ZuvoValue(true) : ZuvoValue("v"));
        }
        break;
      default:
        if (len > 1) {
          uint32_t s = below(len - 1);
          (void)t.unmark(s, s + 1 + below(len - s), kKeys[below(4)]);
        }
        break;
    }
  }

  std::mt19937_64 rng_;
};

ZuvoValue snapshot(ZuvoDoc& d) {
  ZuvoMapValue all;
  all.emplace("m", d.get_map("m").get_deep_value());
  all.emplace("l", d.get_list("l").get_deep_value());
  all.emplace("t", d.get_text("t").to_delta_value());
  if (auto t = d.get_map("m").get("text"))
    if (auto tt = t->as_text()) all.emplace("mt", tt->to_delta_value());
  return ZuvoValue(std::move(all));
}

TEST(Convergence, RandomConcurrentEditsConverge) {
  // ZUVO_CONVERGENCE_SEEDS raises the number of seeds for a longer local run.
  uint64_t seeds = 40;
  if (const char* env = std::getenv("ZUVO_CONVERGENCE_SEEDS")) seeds = std::strtoull(env, nullptr, 10);
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    Fuzzer fz(seed);
    size_t n = 3 + fz.below(3);
    std::vector<ZuvoDoc> docs;
    for (size_t i = 0; i < n; ++i) docs.push_back(testing::make_doc(i + 1));
    for (int round = 0; round < 8; ++round) {
      for (auto& d : docs) {
        for (uint32_t k = fz.below(5); k > 0; --k) fz.edit(d);
        d.commit();
      }
      // A few random one-way exchanges.
      for (uint32_t k = fz.below(4); k > 0; --k) {
        size_t from = fz.below(n), to = fz.below(n);
        if (from != to) testing::sync(docs[from], docs[to]);
      }
    }
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (i != j) testing::sync(docs[i], docs[j]);
    ZuvoValue first = snapshot(docs[0]);
    for (size_t i = 1; i < n; ++i) {
      ASSERT_EQ(docs[i].oplog_vv(), docs[0].oplog_vv()) << "seed " << seed;
      ASSERT_EQ(snapshot(docs[i]), first)
          << "seed " << seed << " replica " << i << "\n"
          << snapshot(docs[i]).debug_string() << "\nvs\n" << first.debug_string();
    }
  }
}

}  // namespace
}  // namespace zuvo
