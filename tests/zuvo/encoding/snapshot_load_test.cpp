// Loading a snapshot into an empty document installs its state table and history without
// replaying the history: the loaded document must behave exactly like one that replayed it, and
// snapshots whose parts contradict each other must fail and leave the document empty.
#include <gtest/gtest.h>

#include <tuple>

#include "zuvo/doc/doc_inner.h"
#include "zuvo/encoding/change_store.h"
#include "zuvo/encoding/envelope.h"
#include "zuvo/encoding/snapshot_body.h"
#include "test_util.h"
#include "zuvo/kv/mem_kv_store.h"

namespace zuvo {
namespace {

using testing::hex;

std::vector<uint8_t> seal_snapshot(const Bytes& oplog, const std::optional<Bytes>& state) {
  return encoding::encode_with(EncodeMode::FastSnapshot, [&](Bytes& out) {
    encoding::write_snapshot_body(out, {oplog, state, Bytes()});
  });
}

encoding::SnapshotSections sections_of(const std::vector<uint8_t>& blob) {
  auto s = encoding::parse_snapshot_body(ByteView(blob).subspan(encoding::kHeaderSize));
  EXPECT_TRUE(s) << s.error();
  return s ? *s : encoding::SnapshotSections{};
}

void expect_empty(const ZuvoDoc& d, const std::string& what) {
  EXPECT_EQ(d.oplog_vv().size(), 0u) << what;
  EXPECT_TRUE(d.oplog_frontiers().empty()) << what;
  EXPECT_EQ(d.get_deep_value(), ZuvoDoc().get_deep_value()) << what;
}

// Text with styles and several scripts, a list holding a map and a deleted map, a nested text in
// a map, a deleted key: every state form, and containers only the history still knows.
ZuvoDoc rich_doc() {
  ZuvoDoc a = testing::doc_with_peer(1);
  ZuvoText t = a.get_text("t");
  EXPECT_TRUE(t.insert(0, "héllo wörld 🙂 日本"));
  EXPECT_TRUE(t.mark(0, 5, "bold", true));
  EXPECT_TRUE(t.mark(3, 9, "link", "https://x"));
  a.commit();
  ZuvoList l = a.get_list("l");
  EXPECT_TRUE(l.push(1));
  auto kept = l.push_container(ZuvoMap());
  auto gone = l.push_container(ZuvoMap());
  EXPECT_TRUE(kept && gone);
  EXPECT_TRUE(kept->insert("x", "y"));
  EXPECT_TRUE(gone->insert("z", 2));
  ZuvoMap m = a.get_map("m");
  auto inner = m.insert_container("note", ZuvoText());
  EXPECT_TRUE(inner);
  EXPECT_TRUE(inner->insert(0, "inner"));
  EXPECT_TRUE(m.insert("k", 3));
  a.commit();
  EXPECT_TRUE(l.delete_(2, 1));
  EXPECT_TRUE(m.delete_("k"));
  EXPECT_TRUE(t.delete_(2, 3));
  a.commit();
  return a;
}

void edit(ZuvoDoc& d) {
  ZuvoText t = d.get_text("t");
  ASSERT_TRUE(t.insert(1, "ABC"));
  ASSERT_TRUE(t.delete_(6, 2));
  ASSERT_TRUE(t.mark(0, 4, "italic", true));
  ASSERT_TRUE(t.unmark(0, 2, "bold"));
  ZuvoList l = d.get_list("l");
  ASSERT_TRUE(l.insert(0, "first"));
  ASSERT_TRUE(l.delete_(1, 1));
  auto inner = d.get_map("m").get("note");
  ASSERT_TRUE(inner && inner->as_text());
  ASSERT_TRUE(inner->as_text()->insert(5, "!"));
  ASSERT_TRUE(d.get_map("m").insert("k", "back"));
  d.commit();
}

TEST(SnapshotLoad, LoadedDocumentBehavesLikeAReplayedOne) {
  ZuvoDoc a = rich_doc();
  auto snap = testing::snapshot_of(a);

  ZuvoDoc loaded = testing::doc_with_peer(77);
  auto status = import_doc(loaded, snap);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->success,
            (std::map<PeerID, std::pair<Counter, Counter>>{{1, {0, a.oplog_vv().get(1)}}}));
  EXPECT_FALSE(status->pending);
  ZuvoDoc replayed = testing::doc_with_peer(77);
  ASSERT_TRUE(import_doc(replayed, testing::updates_of(a)));

  for (const ZuvoDoc* d : {&loaded, &replayed}) {
    EXPECT_EQ(d->get_deep_value(), a.get_deep_value());
    EXPECT_EQ(d->get_text("t").to_delta(), a.get_text("t").to_delta());
    EXPECT_EQ(d->oplog_frontiers(), a.oplog_frontiers());
  }
  EXPECT_EQ(testing::snapshot_of(loaded), snap);

  // The same edits give the same ops, and they merge back into the source alike.
  VersionVector base = loaded.oplog_vv();
  edit(loaded);
  edit(replayed);
  auto from_loaded = testing::updates_of(loaded, base);
  EXPECT_EQ(from_loaded, testing::updates_of(replayed, base));
  EXPECT_EQ(testing::snapshot_of(loaded), testing::snapshot_of(replayed));
  ASSERT_TRUE(import_doc(a, from_loaded));
  EXPECT_EQ(a.get_deep_value(), loaded.get_deep_value());
  EXPECT_EQ(a.get_text("t").to_delta(), loaded.get_text("t").to_delta());

  // Loading the snapshot again into the loaded document merges nothing new.
  auto again = import_doc(loaded, snap);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success.empty());
}

size_t undecoded(const ZuvoDoc& d) {
  return d.inner()->read([](doc::DocInner& in) { return in.encoded_states_left(); });
}

size_t stored_blocks(const ZuvoDoc& d) {
  return d.inner()->read([](doc::DocInner& in) { return in.stored_history_blocks_left(); });
}

// Opening decodes no container and keeps the history as block bytes; reading a container decodes
// it alone and no history block. Containers never read keep their children alive through imports
// that touch other containers, and an import into a container that was never read merges with
// its saved state.
TEST(SnapshotLoad, ContainersAreDecodedWhenFirstUsed) {
  ZuvoDoc a = testing::doc_with_peer(1);
  ZuvoMap pages = a.get_map("pages");
  for (int i = 0; i < 3; ++i) {
    auto page = pages.insert_container("p" + std::to_string(i), ZuvoMap());
    ASSERT_TRUE(page);
    auto body = page->insert_container("body", ZuvoText());
    ASSERT_TRUE(body && body->insert(0, "page " + std::to_string(i)));
  }
  ASSERT_TRUE(a.get_map("other").insert("k", 1));
  a.commit();
  // A second peer's history, so that the log has more than one block.
  ZuvoDoc c = testing::doc_with_peer(3);
  ASSERT_TRUE(import_doc(c, testing::updates_of(a)));
  ASSERT_TRUE(c.get_map("pages").get("p0")->as_map()->insert("by", 3));
  c.commit();
  ASSERT_TRUE(import_doc(a, testing::updates_of(c, a.oplog_vv())));
  ZuvoDoc b = testing::doc_with_peer(2);
  ASSERT_TRUE(import_doc(b, testing::updates_of(a)));

  auto loaded = from_snapshot(testing::snapshot_of(a));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(undecoded(*loaded), 8u);  // two roots, three pages, three texts
  EXPECT_EQ(stored_blocks(*loaded), 2u);
  // Looking keys up reads a map's entry as it lies, building no state; keys of one map read in
  // a row read its entry once.
  ZuvoMap loaded_pages = loaded->get_map("pages");
  ZuvoMap p0 = *loaded_pages.get("p0")->as_map();
  ZuvoMap p1 = *loaded_pages.get("p1")->as_map();
  EXPECT_EQ(loaded->get_map("other").get("k")->as_value()->as_i64(), 1);
  EXPECT_EQ(p0.get("by")->as_value()->as_i64(), 3);
  std::vector<std::string> keys;
  p0.for_each([&](std::string_view k, const ValueOrContainer&) { keys.emplace_back(k); });
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "by"}));
  EXPECT_EQ(undecoded(*loaded), 8u);
  // A map read again after others is decoded: a walk over everything once decodes nothing, and
  // maps in use end up decoded.
  EXPECT_TRUE(p1.get("body"));
  EXPECT_EQ(undecoded(*loaded), 8u);
  EXPECT_EQ(p0.get("by")->as_value()->as_i64(), 3);
  EXPECT_EQ(undecoded(*loaded), 7u);
  // Anything but a key lookup decodes the map at once.
  EXPECT_EQ(loaded->get_map("other").len(), 1u);
  EXPECT_EQ(undecoded(*loaded), 6u);
  EXPECT_EQ(stored_blocks(*loaded), 2u);
  // A root read before loading takes its saved state too.
  ZuvoDoc read_first;
  EXPECT_EQ(read_first.get_map("other").len(), 0u);
  ASSERT_TRUE(import_doc(read_first, testing::snapshot_of(a)));
  EXPECT_EQ(read_first.get_map("other").get("k")->as_value()->as_i64(), 1);

  // An edit elsewhere comes in while "pages" and the pages are still encoded.
  VersionVector base = a.oplog_vv();
  ASSERT_TRUE(a.get_map("other").insert("k", 2));
  a.commit();
  ASSERT_TRUE(import_doc(*loaded, testing::updates_of(a, base)));
  EXPECT_EQ(undecoded(*loaded), 6u);
  // The change joins its peer's last block, which is decoded for it; the other stays bytes.
  EXPECT_EQ(stored_blocks(*loaded), 1u);

  // A concurrent edit of a page text that was never read merges with its saved state.
  auto bt = b.get_map("pages").get("p1")->as_map()->get("body")->as_text();
  ASSERT_TRUE(bt && bt->insert(0, ">"));
  b.commit();
  ASSERT_TRUE(import_doc(*loaded, testing::updates_of(b, base)));

  // The pages were kept alive, so they take local edits.
  auto page = loaded->get_map("pages").get("p2")->as_map();
  ASSERT_TRUE(page);
  auto body = page->get("body")->as_text();
  ASSERT_TRUE(body && body->insert(0, "!"));
  loaded->commit();
  ASSERT_TRUE(import_doc(a, testing::updates_of(b, base)));
  ASSERT_TRUE(import_doc(a, testing::updates_of(*loaded, a.oplog_vv())));
  EXPECT_EQ(loaded->get_deep_value(), a.get_deep_value());
  EXPECT_EQ(a.get_map("pages").get("p1")->as_map()->get("body")->as_text()->to_string(), ">page 1");
  EXPECT_EQ(undecoded(*loaded), 0u);
}

// The fields a walk over map fields hands over, as values: a string handed over as its text is
// made into a value in `held`.
std::vector<const ZuvoValue*> values_of(std::span<const ZuvoList::MapField> fields,
                                        std::vector<ZuvoValue>& held) {
  std::vector<const ZuvoValue*> out;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].text) {
      held[k] = ZuvoValue(std::string(*fields[k].text));
      out.push_back(&held[k]);
    } else {
      out.push_back(fields[k].value);
    }
  }
  return out;
}

// What a walk over a list's maps reads of each, and each map's own read of the same keys: per
// element that is a map, the requested keys' values in list order, the same whether the map is
// still its loaded entry or decoded already.
TEST(SnapshotLoad, MapFieldsReadLoadedAndDecodedMapsAlike) {
  ZuvoDoc a = testing::doc_with_peer(1);
  ZuvoList l = a.get_list("l");
  auto first = l.push_container(ZuvoMap());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->insert("id", "first"));
  ASSERT_TRUE(first->insert("n", 1));
  ASSERT_TRUE(first->insert_container("text", ZuvoText()));
  ASSERT_TRUE(l.push(5));
  auto second = l.push_container(ZuvoMap());
  ASSERT_TRUE(second && second->insert("id", "second"));
  ASSERT_TRUE(second->insert("gone", 1));
  ASSERT_TRUE(l.push_container(ZuvoText()));
  auto third = l.push_container(ZuvoMap());
  ASSERT_TRUE(third);
  auto third_id = third->insert_container("id", ZuvoText());
  ASSERT_TRUE(third_id && third_id->insert(0, "held in a text"));
  ASSERT_TRUE(l.push_container(ZuvoMap()));
  a.commit();
  ASSERT_TRUE(second->delete_("gone"));
  a.commit();

  struct Seen {
    uint32_t index;
    std::vector<std::string> values;  // "-" for a missing key, "#" for a container
    bool operator==(const Seen&) const = default;
  };
  static constexpr std::string_view kKeys[] = {"id", "n", "gone"};
  auto seen_of = [](uint32_t index, std::span<const ZuvoValue* const> v) {
    Seen s{index, {}};
    for (const ZuvoValue* value : v) {
      if (value == nullptr)
        s.values.push_back("-");
      else if (value->as_container())
        s.values.push_back("#");
      else if (const auto* str = value->as_string())
        s.values.push_back(*str);
      else
        s.values.push_back(std::to_string(value->as_i64().value_or(-1)));
    }
    return s;
  };
  auto walk = [&](const ZuvoList& list) {
    std::vector<Seen> seen;
    list.for_each_map_fields(kKeys, [&](uint32_t index, std::span<const ZuvoList::MapField> f) {
      std::vector<ZuvoValue> held(f.size());
      seen.push_back(seen_of(index, values_of(f, held)));
    });
    return seen;
  };
  // The same read map by map, through each map's own handle.
  auto read_each = [&](const ZuvoList& list) {
    std::vector<Seen> seen;
    for (uint32_t i = 0; i < list.len(); ++i) {
      auto map = list.get(i)->as_map();
      if (!map) continue;
      map->read_fields(kKeys,
                       [&](std::span<const ZuvoValue* const> v) { seen.push_back(seen_of(i, v)); });
    }
    return seen;
  };
  const std::vector<Seen> expected = {{0, {"first", "1", "-"}},
                                      {2, {"second", "-", "-"}},
                                      {4, {"#", "-", "-"}},
                                      {5, {"-", "-", "-"}}};
  EXPECT_EQ(walk(l), expected);
  EXPECT_EQ(read_each(l), expected);
  {
    auto fresh = from_snapshot(testing::snapshot_of(a));
    ASSERT_TRUE(fresh) << fresh.error();
    const size_t before = undecoded(*fresh);
    EXPECT_EQ(read_each(fresh->get_list("l")), expected);
    EXPECT_EQ(undecoded(*fresh), before - 1);  // the list
    EXPECT_EQ(read_each(fresh->get_list("l")), expected);
  }

  auto loaded = from_snapshot(testing::snapshot_of(a));
  ASSERT_TRUE(loaded) << loaded.error();
  ZuvoList loaded_list = loaded->get_list("l");
  const size_t before = undecoded(*loaded);
  EXPECT_EQ(walk(loaded_list), expected);
  // Only the list itself was decoded; its maps are still entries.
  EXPECT_EQ(undecoded(*loaded), before - 1);
  // A map decoded in between reads the same from its state.
  EXPECT_EQ(loaded_list.get(2)->as_map()->len(), 1u);
  EXPECT_EQ(undecoded(*loaded), before - 2);
  EXPECT_EQ(walk(loaded_list), expected);
}

// Many lists read together (on two threads) see what each list's own walk sees, with a map
// decoded in between, and with a map whose entry contradicts the history, which is rebuilt from
// the history when its turn comes.
TEST(SnapshotLoad, ManyListsReadTogetherAsOneByOne) {
  constexpr int kLists = 40;
  constexpr int kMaps = 110;
  // Some ids are empty strings.
  auto block_id = [](int l, int m) {
    return m % 50 == 7 ? std::string() : "b" + std::to_string(l) + "-" + std::to_string(m);
  };
  ZuvoDoc a = testing::doc_with_peer(1);
  std::vector<std::string> names;
  for (int l = 0; l < kLists; ++l) {
    names.push_back("l" + std::to_string(l));
    ZuvoList list = a.get_list(names.back());
    ASSERT_TRUE(list.push(5));
    for (int m = 0; m < kMaps; ++m) {
      auto map = list.push_container(ZuvoMap());
      ASSERT_TRUE(map && map->insert("id", block_id(l, m)));
      ASSERT_TRUE(map->insert("n", m));
    }
  }
  a.commit();
  const std::vector<uint8_t> intact = testing::snapshot_of(a);

  // The same snapshot with the last write of one map dated after the whole history.
  encoding::SnapshotSections sections = sections_of(intact);
  kv::MemKvStore table;
  ASSERT_TRUE(table.import_all(ByteView(*sections.state)));
  auto damaged_map = a.get_list("l20").get(51)->as_map()->id();
  ASSERT_TRUE(damaged_map);
  const Bytes key = damaged_map->to_bytes();
  auto entry = table.get(ByteView(key));
  ASSERT_TRUE(entry && *entry);
  Bytes changed = **entry;
  size_t last = changed.size() - 1;  // the last varint: the Lamport of the last key
  while (last > 0 && (changed[last - 1] & 0x80) != 0) --last;
  changed.resize(last);
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0x0F}) changed.push_back(b);
  ASSERT_TRUE(table.set(ByteView(key), ByteView(changed)));
  // And one list's entry cut short by a byte.
  auto damaged_list = a.get_list("l30").id();
  ASSERT_TRUE(damaged_list);
  const Bytes list_key = damaged_list->to_bytes();
  auto list_entry = table.get(ByteView(list_key));
  ASSERT_TRUE(list_entry && *list_entry);
  Bytes cut = **list_entry;
  cut.pop_back();
  ASSERT_TRUE(table.set(ByteView(list_key), ByteView(cut)));
  const std::vector<uint8_t> damaged = seal_snapshot(sections.oplog, *table.export_all());

  using Seen = std::tuple<size_t, uint32_t, std::string, int64_t>;
  auto seen_of = [](size_t list, uint32_t index, std::span<const ZuvoValue* const> v) {
    const std::string* id = v[0] ? v[0]->as_string() : nullptr;
    return Seen{list, index, id ? *id : "-", v[1] ? v[1]->as_i64().value_or(-1) : -1};
  };
  std::vector<Seen> expected;
  for (int l = 0; l < kLists; ++l)
    for (int m = 0; m < kMaps; ++m) expected.emplace_back(l, m + 1, block_id(l, m), m);
  static constexpr std::string_view kKeys[] = {"id", "n"};

  for (const auto* blob : {&intact, &damaged}) {
    const bool is_damaged = blob == &damaged;
    auto together = from_snapshot(*blob);
    ASSERT_TRUE(together) << together.error();
    auto one_by_one = from_snapshot(*blob);
    ASSERT_TRUE(one_by_one) << one_by_one.error();
    // A map decoded before the walk.
    for (ZuvoDoc* d : {&*together, &*one_by_one})
      EXPECT_EQ(d->get_list("l5").get(8)->as_map()->len(), 2u);
    const size_t before = undecoded(*together);

    std::vector<ZuvoList> lists;
    for (const std::string& name : names) lists.push_back(together->get_list(name));
    std::vector<Seen> seen_together;
    std::vector<ZuvoValue> held(std::size(kKeys));
    ZuvoList::for_each_map_fields(
        lists, kKeys, [&](size_t l, uint32_t i, std::span<const ZuvoList::MapField> f) {
          seen_together.push_back(seen_of(l, i, values_of(f, held)));
        });
    std::vector<Seen> seen_alone;
    for (size_t l = 0; l < names.size(); ++l)
      one_by_one->get_list(names[l]).for_each_map_fields(
          kKeys, [&](uint32_t i, std::span<const ZuvoList::MapField> f) {
            seen_alone.push_back(seen_of(l, i, values_of(f, held)));
          });
    EXPECT_EQ(seen_together, expected) << is_damaged;
    EXPECT_EQ(seen_alone, expected) << is_damaged;
    // Only the lists not read before were decoded (and, in the damaged snapshot, the map
    // rebuilt).
    EXPECT_EQ(undecoded(*together), before - (kLists - 1) - (is_damaged ? 1 : 0));
  }
}

// A state table large enough to have its containers looked up on two threads loads as a small
// one does: every container in its place (so a save writes the same bytes again), and an entry
// whose depth does not follow its parent's is refused.
TEST(SnapshotLoad, LargeStateTablesLoadAsSmallOnes) {
  constexpr int kMaps = 17000;
  ZuvoDoc a = testing::doc_with_peer(1);
  ZuvoList list = a.get_list("blocks");
  for (int m = 0; m < kMaps; ++m) {
    auto map = list.push_container(ZuvoMap());
    ASSERT_TRUE(map && map->insert("n", m));
  }
  a.commit();
  const std::vector<uint8_t> intact = testing::snapshot_of(a);
  auto loaded = from_snapshot(intact);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->get_deep_value(), a.get_deep_value());
  EXPECT_EQ(testing::snapshot_of(*loaded), intact);

  encoding::SnapshotSections sections = sections_of(intact);
  kv::MemKvStore table;
  ASSERT_TRUE(table.import_all(ByteView(*sections.state)));
  auto damaged_map = list.get(kMaps / 2)->as_map()->id();
  ASSERT_TRUE(damaged_map);
  const Bytes key = damaged_map->to_bytes();
  auto entry = table.get(ByteView(key));
  ASSERT_TRUE(entry && *entry);
  Bytes deeper = **entry;
  ASSERT_EQ(deeper[1], 2);  // a map in a root list
  deeper[1] = 3;
  ASSERT_TRUE(table.set(ByteView(key), ByteView(deeper)));
  auto r = from_snapshot(seal_snapshot(sections.oplog, *table.export_all()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ZuvoError::DecodeDataCorruptionError());
}

TEST(SnapshotLoad, ConcurrentEditOfAContainerDeletedBeforeTheSnapshot) {
  // The state table holds only reachable containers; the loaded document must still take a
  // concurrent edit of one that was deleted (its content comes from the history).
  ZuvoDoc a = testing::doc_with_peer(1);
  auto child = a.get_list("l").push_container(ZuvoText());
  ASSERT_TRUE(child && child->insert(0, "0123456789"));
  a.commit();
  ZuvoDoc b = testing::doc_with_peer(2);
  ASSERT_TRUE(import_doc(b, testing::updates_of(a)));
  ASSERT_TRUE(a.get_list("l").delete_(0, 1));
  a.commit();
  auto bt = b.get_list("l").get(0)->as_text();
  ASSERT_TRUE(bt && bt->insert(8, "xy"));
  b.commit();

  auto loaded = from_snapshot(testing::snapshot_of(a));
  ASSERT_TRUE(loaded) << loaded.error();
  auto st = import_doc(*loaded, testing::updates_of(b));
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(import_doc(a, testing::updates_of(b)));
  EXPECT_EQ(loaded->get_deep_value(), a.get_deep_value());
  EXPECT_EQ(testing::snapshot_of(*loaded), testing::snapshot_of(a));
}

TEST(SnapshotLoad, WithoutStateOrIntoAReadRootTheHistoryIsUsed) {
  ZuvoDoc a = rich_doc();
  auto s = sections_of(testing::snapshot_of(a));

  auto no_state = from_snapshot(seal_snapshot(s.oplog, std::nullopt));
  ASSERT_TRUE(no_state) << no_state.error();
  EXPECT_EQ(no_state->get_deep_value(), a.get_deep_value());
  EXPECT_EQ(no_state->get_text("t").to_delta(), a.get_text("t").to_delta());

  // A handle read before loading keeps naming its container.
  ZuvoDoc d;
  ZuvoText t = d.get_text("t");
  ZuvoMap other = d.get_map("unrelated");
  ASSERT_TRUE(import_doc(d, testing::snapshot_of(a)));
  EXPECT_EQ(t.to_delta(), a.get_text("t").to_delta());
  EXPECT_EQ(d.get_deep_value(), [&] {
    ZuvoValue v = a.get_deep_value();
    auto m = *v.as_map();
    m.emplace("unrelated", ZuvoValue(ZuvoMapValue{}));
    return ZuvoValue(std::move(m));
  }());
  ASSERT_TRUE(t.insert(0, ">"));
  d.commit();
  ASSERT_TRUE(import_doc(a, testing::updates_of(d, a.oplog_vv())));
  EXPECT_EQ(a.get_text("t").to_string(), t.to_string());
}

// A history large enough to be checked by two threads, with no state table: rebuilt from the
// history as a small one is.
TEST(SnapshotLoad, ALargeHistoryWithoutStateIsUsedAlone) {
  ZuvoDoc a = testing::doc_with_peer(1);
  ZuvoText t = a.get_text("t");
  uint32_t seed = 7;
  for (int c = 0; c < 600; ++c) {
    std::string piece;
    for (int k = 0; k < 500; ++k) {
      seed = seed * 1103515245u + 12345u;
      piece += static_cast<char>('a' + (seed >> 16) % 26);
    }
    ASSERT_TRUE(t.insert(t.len_unicode() / 2, piece));
    a.commit();
  }
  auto s = sections_of(testing::snapshot_of(a));
  ASSERT_GE(s.oplog.size(), 256u * 1024);
  auto loaded = from_snapshot(seal_snapshot(s.oplog, std::nullopt));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->get_text("t").to_string(), t.to_string());
  EXPECT_EQ(loaded->oplog_vv(), a.oplog_vv());
}

// A one-op history ("hi" by peer 9 in a root text "t") under hand-made state entries. Entries
// are read when their container is first used: one that contradicts the history is replaced by
// what the history says (nothing of the history is lost); only a table whose entries cannot be
// placed fails the load.
TEST(SnapshotLoad, StateEntriesThatContradictTheHistoryYieldToIt) {
  ZuvoDoc src = testing::doc_with_peer(9);
  ASSERT_TRUE(src.get_text("t").insert(0, "hi"));
  src.commit();
  Bytes oplog = sections_of(testing::snapshot_of(src)).oplog;
  const std::string head = "02 01 00 02 6869 01 ";
  const std::string cols_ok = "03 04 02 0100 02 0100 02 0100 02 0104 00 00";
  auto child_key = ContainerID::normal(9, 0, ContainerType::Map).to_bytes();
  const std::string child = [&] {
    std::string out;
    for (uint8_t b : child_key)
      out += "0123456789ABCDEF"[b >> 4], out += "0123456789ABCDEF"[b & 15];
    return out;
  }();
  struct Case {
    const char* what;
    std::string key, entry;
    bool loads;
  } cases[] = {
      {"as written", "82 01 74", head + "0900000000000000 " + cols_ok, true},
      {"other peer", "82 01 74", head + "0A00000000000000 " + cols_ok, true},
      {"counter past the version", "82 01 74",
       head + "0900000000000000 03 04 02 0100 02 0102 02 0100 02 0104 00 00", true},
      {"other Lamport", "82 01 74",
       head + "0900000000000000 03 04 02 0100 02 0100 02 0102 02 0104 00 00", true},
      {"a map that names a text's ids", "80 01 74",
       "00 01 00 01 01 61 03 02 00 01 0900000000000000 00 00", true},
      {"a map written after the history", "80 01 6D",
       "00 01 00 01 01 61 03 02 00 01 0900000000000000 00 05", true},
      {"a map writer the history lacks", "80 01 6D",
       "00 01 00 01 01 61 03 02 00 01 0800000000000000 00 00", true},
      {"a child whose parent is missing", child, "00 02 01 00 01 6D 01 00 00 00", false},
  };
  for (const Case& c : cases) {
    kv::MemKvStore table;
    ASSERT_TRUE(table.set(ByteView(hex(c.key)), ByteView(hex(c.entry))));
    auto blob = seal_snapshot(oplog, *table.export_all());
    ZuvoDoc d;
    auto r = import_doc(d, blob);
    EXPECT_EQ(static_cast<bool>(r), c.loads) << c.what;
    if (c.loads) {
      EXPECT_EQ(d.get_text("t").to_string(), "hi") << c.what;
      // A key looked up in the entry as it lies is checked as a decode would be.
      EXPECT_FALSE(d.get_map("m").get("a")) << c.what;
      EXPECT_EQ(d.get_map("m").len(), 0u) << c.what;
      // The document saves and reloads as its history says.
      auto again = from_snapshot(testing::snapshot_of(d));
      ASSERT_TRUE(again) << c.what;
      EXPECT_EQ(again->get_text("t").to_string(), "hi") << c.what;
      continue;
    }
    EXPECT_EQ(r.error(), ZuvoError::DecodeDataCorruptionError()) << c.what;
    expect_empty(d, c.what);
    EXPECT_FALSE(from_snapshot(blob)) << c.what;
  }
}

// A container value must be the child its entry's op created, so a damaged table cannot make
// two maps hold each other (reading them would recurse without end): the entries give way to the
// history, which holds neither map.
TEST(SnapshotLoad, ContainerValuesMustBeCreatedByTheirEntry) {
  ZuvoDoc src = testing::doc_with_peer(9);
  ASSERT_TRUE(src.get_text("t").insert(0, "hi"));
  src.commit();
  kv::MemKvStore table;
  // Root map "a" holds map 0@9 under "x"; map 0@9 (parent "a") holds "a" under "y".
  ASSERT_TRUE(
      table.set(ByteView(hex("80 01 61")),
                ByteView(hex("00 01 00 01 01 78 07 01 09 00 01 00 01 0900000000000000 00 00"))));
  auto child = ContainerID::normal(9, 0, ContainerType::Map).to_bytes();
  ASSERT_TRUE(
      table.set(ByteView(child), ByteView(hex("00 02 01 00 01 61 01 01 01 79 07 00 01 61 01 "
                                              "00 01 0900000000000000 00 00"))));
  auto blob = seal_snapshot(sections_of(testing::snapshot_of(src)).oplog, *table.export_all());
  ZuvoDoc d;
  ASSERT_TRUE(import_doc(d, blob));
  EXPECT_FALSE(d.get_map("a").get("x"));
  EXPECT_EQ(d.get_map("a").len(), 0u);
  EXPECT_EQ(d.get_text("t").to_string(), "hi");
  EXPECT_EQ(d.get_deep_value(), from_snapshot(testing::snapshot_of(d))->get_deep_value());
}

// Op-log tables whose history a replay would never have accepted: the load must refuse them
// (a dependency loop would otherwise hang the first walk over the history).
TEST(SnapshotLoad, HistoriesAReplayWouldRefuseAreRejected) {
  auto change = [](PeerID peer, Counter ctr, Lamport lamport, std::vector<ID> deps) {
    oplog::Change c;
    c.id = ID(peer, ctr);
    c.lamport = lamport;
    c.deps = std::move(deps);
    c.ops.push_back(oplog::Op{ctr, 0, oplog::MapSet{"k", ZuvoValue(1)}});
    return c;
  };
  struct Case {
    const char* what;
    std::vector<oplog::Change> changes;
    VersionVector vv;
    Frontiers fr;
  } cases[] = {
      {"deps in a loop",
       {change(1, 0, 0, {ID(2, 0)}), change(2, 0, 0, {ID(1, 0)})},
       VersionVector{{1, 1}, {2, 1}},
       Frontiers()},
      {"a dep with a larger Lamport",
       {change(1, 0, 5, {}), change(2, 0, 1, {ID(1, 0)})},
       VersionVector{{1, 1}, {2, 1}},
       Frontiers(ID(2, 0))},
      {"a dep outside the history",
       {change(1, 0, 1, {ID(3, 0)})},
       VersionVector{{1, 1}},
       Frontiers(ID(1, 0))},
      {"a hole",
       {change(1, 0, 0, {}), change(1, 2, 2, {ID(1, 0)})},
       VersionVector{{1, 3}},
       Frontiers(ID(1, 2))},
      {"frontiers that are not the history's",
       {change(1, 0, 0, {}), change(2, 0, 1, {ID(1, 0)})},
       VersionVector{{1, 1}, {2, 1}},
       Frontiers{ID(1, 0), ID(2, 0)}},
      {"a version that is not the history's",
       {change(1, 0, 0, {})},
       VersionVector{{1, 4}},
       Frontiers(ID(1, 0))},
  };
  for (const Case& c : cases) {
    encoding::ChangeStore store;
    store.containers().reg(ContainerID::root("m", ContainerType::Map));
    for (const oplog::Change& ch : c.changes) store.insert_change(ch, false, false, 0);
    auto oplog = store.encode_all(c.vv, c.fr);
    ASSERT_TRUE(oplog) << c.what;
    ZuvoDoc d;
    auto r = import_doc(d, seal_snapshot(*oplog, Bytes()));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), ZuvoError::DecodeDataCorruptionError()) << c.what;
    expect_empty(d, c.what);
  }
}

}  // namespace
}  // namespace zuvo
