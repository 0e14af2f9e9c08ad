#include "kelmo/core/doc_schema.h"

#include <gtest/gtest.h>

#include "workspace_support.h"

namespace kelmo {
namespace {

using testing::open_workspace;
using testing::TempDir;

// Dereferences the lookup without a check, so the page must exist under `key`.
zuvo::ZuvoMap page_of(zuvo::ZuvoDoc& doc, const std::string& key) {
  return doc.get_map(kPagesRoot).get(key)->as_map().value();
}

// A page under `key` titled `title` whose second block (a paragraph) holds `body`.
void add_page(zuvo::ZuvoDoc& doc, const std::string& key, const std::string& title,
              const std::string& body) {
  zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);
  auto page = insert_page_with_id(pages, key, title).value();
  if (!body.empty()) {
    auto list = blocks(page).value();
    auto ordered = collect_ordered_blocks(list).value();
    // Index 1 relies on a new page having its title block first and an empty paragraph second.
    // With an empty `body` the paragraph is left untouched.
    block_text(ordered[1].block).value().insert(0, body).value();
  }
  doc.commit();
}

// Returns the ids in reading order, which follows positions and can differ from the order in the
// list.
std::vector<std::string> block_ids(zuvo::ZuvoMap page) {
  std::vector<std::string> ids;
  const auto ordered = collect_ordered_blocks(blocks(page).value()).value();
  for (const auto& b : ordered) ids.push_back(b.id);
  return ids;
}

TEST(BootstrapDoc, HasTheFixedIndexPageAndARuntimePeer) {
  auto doc = bootstrap_doc().value();
  // New edits must not be made under the peer of the fixed content: two processes would then give
  // different edits the same operation ids, and merging could not tell them apart.
  EXPECT_NE(doc.peer_id(), BOOTSTRAP_PEER);
  auto meta = doc.get_map(kMetaRoot);
  EXPECT_EQ(i64_field(meta, "schema_version"), 5);
  EXPECT_EQ(string_field(meta, "index_page_id"), "index");
  auto index = page_of(doc, "index");
  EXPECT_EQ(string_field(index, "title"), "Index");
  EXPECT_EQ(string_field(index, "slug"), "index");
  // A constant time instead of the current one keeps independently created documents identical.
  EXPECT_EQ(string_field(index, "created_at"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(block_ids(index), (std::vector<std::string>{"index-title", "index-body"}));
  EXPECT_EQ(first_title_block_text(index).value(), "Index");
}

TEST(BootstrapDoc, TwoIndependentBootstrapsMergeIntoOneIndexPage) {
  auto a = bootstrap_doc().value();
  auto b = bootstrap_doc().value();
  // Exports only what `a` lacks according to its version vector. If the two bootstraps had created
  // their pages as separate operations, the merge could bring a second set of blocks into the
  // index page.
  ASSERT_TRUE(a.import_changes(b.export_changes(a.oplog_vv())));
  ASSERT_TRUE(ensure_bootstrap_doc(a));
  EXPECT_EQ(a.get_map(kPagesRoot).len(), 1u);
  auto index = page_of(a, "index");
  EXPECT_EQ(block_ids(index), (std::vector<std::string>{"index-title", "index-body"}));
  EXPECT_EQ(first_title_block_text(index).value(), "Index");
}

TEST(EnsureBootstrapDoc, SchemaVersions) {
  struct Case {
    std::optional<std::int64_t> version;
    bool ok;
  };
  // A missing, negative or older version is accepted and raised to 5. Anything newer is refused,
  // and the error carries both the version found and the one supported.
  for (const Case& c : {Case{std::nullopt, true}, Case{-3, true}, Case{4, true}, Case{5, true},
                        Case{6, false}, Case{99, false}}) {
    auto doc = bootstrap_doc().value();
    auto meta = doc.get_map(kMetaRoot);
    if (c.version) {
      meta.insert("schema_version", *c.version).value();
    } else {
      meta.delete_("schema_version").value();
    }
    auto r = ensure_bootstrap_doc(doc);
    ASSERT_EQ(r.has_value(), c.ok) << c.version.value_or(0);
    if (c.ok) {
      EXPECT_EQ(i64_field(meta, "schema_version"), 5);
    } else {
      EXPECT_EQ(r.error().kind(), KelmoErrorKind::UnsupportedSchemaVersion);
      EXPECT_EQ(r.error().found(), *c.version);
      EXPECT_EQ(r.error().supported(), 5);
    }
  }
}

TEST(CanonicalizeIndexPage, EmptyCopiesAreDeletedAndCopiesWithContentRetitled) {
  auto doc = bootstrap_doc().value();
  // A body of spaces counts as empty, so this copy is deleted and does not take part in the
  // renaming.
  add_page(doc, "a-empty", "Index", "   ");
  add_page(doc, "b-full", "Index", "kept text");
  add_page(doc, "c-full", "Index", "more text");
  add_page(doc, "d-other", "Notes", "");
  ASSERT_TRUE(canonicalize_index_page(doc));
  auto pages = doc.get_map(kPagesRoot);
  EXPECT_FALSE(pages.get("a-empty"));
  auto b = page_of(doc, "b-full");
  // The title, the slug and the text of the title block have to change together. The first copy
  // takes "Index (old)", so the next one gets the suffix 2.
  EXPECT_EQ(string_field(b, "title"), "Index (old)");
  EXPECT_EQ(string_field(b, "slug"), "index-old");
  EXPECT_EQ(first_title_block_text(b).value(), "Index (old)");
  auto c = page_of(doc, "c-full");
  EXPECT_EQ(string_field(c, "title"), "Index (old) 2");
  EXPECT_EQ(first_title_block_text(c).value(), "Index (old) 2");
  // An empty page with another title is neither deleted nor renamed; only copies titled like the
  // index page are touched.
  EXPECT_EQ(string_field(page_of(doc, "d-other"), "title"), "Notes");
  EXPECT_EQ(string_field(page_of(doc, "index"), "title"), "Index");
}

TEST(CanonicalizeIndexPage, RepairsTheIndexEntryAndPointer) {
  // Wrong id inside the entry, pointer to an old page that keeps its title.
  auto doc = bootstrap_doc().value();
  add_page(doc, "old-home", "Home", "");
  // The entry stays under the key "index" while its own id field disagrees, and the key is what
  // decides.
  page_of(doc, "index").insert("id", "wrong").value();
  doc.get_map(kMetaRoot).insert("index_page_id", "old-home").value();
  ASSERT_TRUE(canonicalize_index_page(doc));
  EXPECT_EQ(string_field(page_of(doc, "index"), "id"), "index");
  EXPECT_EQ(string_field(doc.get_map(kMetaRoot), "index_page_id"), "index");
  EXPECT_EQ(string_field(page_of(doc, "old-home"), "title"), "Home");

  // A missing index page is recreated with a title block and an empty paragraph.
  doc.get_map(kPagesRoot).delete_("index").value();
  ASSERT_TRUE(canonicalize_index_page(doc));
  auto index = page_of(doc, "index");
  EXPECT_EQ(string_field(index, "title"), "Index");
  EXPECT_EQ(first_title_block_text(index).value(), "Index");
  auto views = collect_ordered_blocks(blocks(index).value()).value();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(string_field(views[1].block, "type"), "paragraph");
}

TEST(EnsureBootstrapDoc, LegacyBlocksGetStableIdsAndPositions) {
  auto doc = bootstrap_doc().value();
  auto list = blocks(page_of(doc, "index")).value();
  auto legacy = list.push_container(zuvo::ZuvoMap::new_detached()).value();
  // An old block with a type from the legacy names, an id of only spaces and no position at all.
  legacy.insert("type", "body").value();
  legacy.insert("id", "  ").value();
  doc.commit();
  ASSERT_TRUE(ensure_bootstrap_doc(doc));
  auto id = string_field(legacy, "id").value();
  // The id is built from the container's id, which is the same in each copy of the document, so
  // copies repaired separately agree on it.
  EXPECT_EQ(id, "legacy-" + encoded_container_id(legacy));
  // These characters belong to standard base64 and its padding; the id uses the URL variant
  // without padding.
  EXPECT_EQ(id.find_first_of("+/="), std::string::npos);
  // The title and body blocks take list indices 0 and 1, so the missing position becomes this
  // block's index, 2.
  EXPECT_EQ(i64_field(legacy, "position"), 2);
  // Taken after the first repair, so one needless write in the second would show up as a higher
  // counter.
  const auto vv = doc.oplog_vv();
  ASSERT_TRUE(ensure_bootstrap_doc(doc));
  EXPECT_EQ(string_field(legacy, "id"), id);
  EXPECT_EQ(doc.oplog_vv(), vv) << "a repaired document needs no further writes";
}

// The open's walk reads blocks as their saved entries: a loaded document is repaired exactly as
// the document it was saved from, including a block whose id is held in a text container.
TEST(EnsureBootstrapDoc, RepairsALoadedDocumentAsTheOneItWasSavedFrom) {
  auto doc = bootstrap_doc().value();
  auto list = blocks(page_of(doc, "index")).value();
  auto blank = list.push_container(zuvo::ZuvoMap::new_detached()).value();
  blank.insert("id", "").value();
  blank.insert("position", 7).value();
  auto text_id = list.push_container(zuvo::ZuvoMap::new_detached()).value();
  // The id sits in a nested text container instead of a plain string. It still counts as an id and
  // must not be replaced.
  text_id.insert_container("id", zuvo::ZuvoText::new_detached()).value().insert(0, "t-id").value();
  // A position that is not an integer counts as missing and becomes the list index, 3.
  text_id.insert("position", "not a number").value();
  // A plain string takes index 4 without being a block. It is skipped by the repair but still
  // counted, which is why the block after it gets position 5.
  list.push(zuvo::ZuvoValue("not a block")).value();
  auto plain = list.push_container(zuvo::ZuvoMap::new_detached()).value();
  plain.insert("id", "plain").value();
  doc.commit();
  auto snapshot = zuvo::export_doc(doc, zuvo::ExportMode::snapshot());
  if (!snapshot) GTEST_SKIP() << "snapshots are not available";
  auto loaded = zuvo::from_snapshot(*snapshot).value();
  loaded.start_auto_commit();

  ASSERT_TRUE(ensure_bootstrap_doc(doc));
  ASSERT_TRUE(ensure_bootstrap_doc(loaded));
  // The handles checked below belong to `doc`, so this comparison is what covers the loaded copy.
  EXPECT_EQ(loaded.get_deep_value(), doc.get_deep_value());
  EXPECT_EQ(string_field(blank, "id"), "legacy-" + encoded_container_id(blank));
  EXPECT_EQ(i64_field(blank, "position"), 7);
  EXPECT_EQ(string_field(text_id, "id"), "t-id");
  EXPECT_EQ(i64_field(text_id, "position"), 3);
  EXPECT_EQ(i64_field(plain, "position"), 5);
}

// The open reads many pages' blocks together; what it writes, down to the ids of the lists it
// creates for pages without one, is what repairing the pages one by one writes.
TEST(EnsureBootstrapDoc, RepairsManyPagesAsOneByOne) {
  auto doc = bootstrap_doc().value();
  doc.start_auto_commit();
  zuvo::ZuvoMap pages = doc.get_map(kPagesRoot);
  std::vector<std::string> keys;
  for (int p = 0; p < 300; ++p) {
    // Starting at 1000 gives all keys four digits, so sorting them as strings is the same as
    // sorting them by number.
    keys.push_back("p" + std::to_string(1000 + p));
    const std::string& key = keys.back();
    auto page = pages.insert_container(key, zuvo::ZuvoMap::new_detached()).value();
    page.insert("id", key).value();
    // Leaves out the list for one page in the middle and for the last one, p1100 and p1299.
    if (p == 100 || p == 299) continue;  // no blocks list: the repair creates one
    auto list = page.insert_container("blocks", zuvo::ZuvoList::new_detached()).value();
    for (int b = 0; b < 3; ++b) {
      auto block = list.push_container(zuvo::ZuvoMap::new_detached()).value();
      // Each seventh page lacks the id of its middle block, and each eleventh page lacks the
      // position of its last block. Pages such as p1000 and p1077 need both repairs.
      if (p % 7 != 0 || b != 1) block.insert("id", key + "-" + std::to_string(b)).value();
      if (p % 11 != 0 || b != 2) block.insert("position", b).value();
      block.insert("type", "paragraph").value();
    }
  }
  doc.commit();
  auto snapshot = zuvo::export_doc(doc, zuvo::ExportMode::snapshot());
  if (!snapshot) GTEST_SKIP() << "snapshots are not available";
  auto load = [&] {
    auto loaded = zuvo::from_snapshot(*snapshot).value();
    loaded.start_auto_commit();
    // Both copies write under the same peer. Otherwise their version vectors and the ids of newly
    // created lists could not be equal even if the writes were.
    loaded.set_peer_id(77).value();
    return loaded;
  };
  auto together = load();
  auto one_by_one = load();

  ASSERT_TRUE(ensure_bootstrap_doc(together));
  // Repeats the repair by hand in key order, and within a block writes the id before the position.
  // The id of a created list depends on how many operations came before it, so this order matters.
  for (const std::string& key : keys) {
    // For the two pages without a list, this call creates it.
    zuvo::ZuvoList list = blocks(page_of(one_by_one, key)).value();
    for (std::uint32_t i = 0; i < list.len(); ++i) {
      auto block = list.get(i)->as_map().value();
      const auto id = string_field(block, "id");
      if (!id || id->empty()) block.insert("id", "legacy-" + encoded_container_id(block)).value();
      if (!i64_field(block, "position")) block.insert("position", std::int64_t{i}).value();
    }
  }
  // Ends the pending changes before the version vectors are compared.
  one_by_one.commit();

  EXPECT_EQ(together.oplog_vv(), one_by_one.oplog_vv());
  EXPECT_EQ(together.get_deep_value(), one_by_one.get_deep_value());
  // The deep values show contents but not container ids, so a list created at another point in the
  // sequence would only be noticed here.
  for (const std::string& key : keys) {
    EXPECT_EQ(blocks(page_of(together, key)).value().id().value(),
              blocks(page_of(one_by_one, key)).value().id().value())
        << key;
  }
  // Page number 7 is the first after p1000 whose middle block had no id, which makes it a concrete
  // example of the generated one.
  EXPECT_EQ(block_ids(page_of(together, "p1007"))[1],
            "legacy-" + encoded_container_id(
                            blocks(page_of(together, "p1007")).value().get(1)->as_map().value()));
}

TEST(CollectOrderedBlocks, SortsByPositionThenListIndexThenId) {
  zuvo::ZuvoDoc doc;
  doc.start_auto_commit();
  auto list = doc.get_list("l");
  struct B {
    const char* id;
    zuvo::ZuvoValue position;
  };
  // List order: c(1) a(0) b(1) d("x" -> index 3) e(0)
  for (const B& b : {B{"c", 1}, B{"a", 0}, B{"b", 1}, B{"d", "x"}, B{"e", 0}}) {
    auto m = list.push_container(zuvo::ZuvoMap::new_detached()).value();
    m.insert("id", b.id).value();
    m.insert("position", b.position).value();
  }
  // Has no id or position and must not appear in the result.
  list.push(zuvo::ZuvoValue("not a block")).value();
  std::vector<std::string> ids;
  const auto ordered = collect_ordered_blocks(list).value();
  for (const auto& b : ordered) ids.push_back(b.id);
  // a and e share position 0 and keep their list order. c at index 0 comes before b at index 2
  // although b is the smaller id, so the index is compared before the id. d has no usable position
  // and falls back to its index, 3, which puts it last.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "e", "c", "b", "d"}));
}

TEST(DuplicateBlockDiagnostics, OneStandardErrorLinePerFinding) {
  auto doc = bootstrap_doc().value();
  auto list = blocks(page_of(doc, "index")).value();
  // The pair agrees in id, position and text, so it meets both reasons for a finding and must
  // still be reported once.
  for (const char* text : {"same", "same"}) {
    auto b = list.push_container(zuvo::ZuvoMap::new_detached()).value();
    b.insert("id", "dup").value();
    b.insert("type", "paragraph").value();
    b.insert("position", 5).value();
    b.insert_container("text", zuvo::ZuvoText::new_detached()).value().insert(0, text).value();
  }
  auto found = duplicate_block_diagnostics_for_doc(doc).value();
  ASSERT_EQ(found.size(), 1u) << "same id, position and text: only the id finding";
  EXPECT_EQ(found[0].reason, "duplicate_id");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(report_duplicate_blocks_for_doc(doc));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Compares the whole output, so the order of the fields, the spaces and the single line end are
  // fixed by this test.
  EXPECT_EQ(err,
            "[kelmo] duplicate block diagnostic page_id=index reason=duplicate_id "
            "first_block_id=dup first_container_id=" +
                found[0].first_container_id + " duplicate_block_id=dup duplicate_container_id=" +
                found[0].duplicate_container_id + "\n");

  // The page is still stored under its key. The missing id field alone makes the report fail
  // instead of skipping the page.
  page_of(doc, "index").delete_("id").value();
  auto r = report_duplicate_blocks_for_doc(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "page missing id");
}

// The document walk reads texts only for pages where two blocks share an id or a position; the
// findings must not depend on which of the two it is.
TEST(DuplicateBlockDiagnostics, SharedPositionWithEqualTextIsFoundWithoutSharedIds) {
  struct Case {
    std::int64_t second_position;
    const char* second_text;
    std::size_t findings;
  };
  // Only the first case has both the position and the text in common. Sharing one of the two is
  // not a finding, since the ids differ.
  for (const Case& c : {Case{5, "same", 1}, Case{5, "other", 0}, Case{6, "same", 0}}) {
    auto doc = bootstrap_doc().value();
    auto list = blocks(page_of(doc, "index")).value();
    auto push = [&](const char* id, std::int64_t position, const char* text) {
      auto b = list.push_container(zuvo::ZuvoMap::new_detached()).value();
      b.insert("id", id).value();
      b.insert("type", "paragraph").value();
      b.insert("position", position).value();
      b.insert_container("text", zuvo::ZuvoText::new_detached()).value().insert(0, text).value();
    };
    push("one", 5, "same");
    push("two", c.second_position, c.second_text);
    auto found = duplicate_block_diagnostics_for_doc(doc).value();
    ASSERT_EQ(found.size(), c.findings) << c.second_position << " " << c.second_text;
    // The remaining checks read the first finding, which does not exist in these cases.
    if (c.findings == 0) continue;
    EXPECT_EQ(found[0].reason, "same_position_and_content");
    EXPECT_EQ(found[0].first_block_id, "one");
    EXPECT_EQ(found[0].duplicate_block_id, "two");
    EXPECT_EQ(found[0].text_preview, "same");
    EXPECT_FALSE(found[0].first_container_id.empty());
    // The container ids tell the two blocks apart even where their block ids would be equal.
    EXPECT_NE(found[0].first_container_id, found[0].duplicate_container_id);
  }
}

// The walk keeps only a hash of each id; a page that may hold duplicates has its ids and kinds
// read again, as the lenient readers read them, also where a text container holds them and the
// document was loaded from a snapshot.
TEST(DuplicateBlockDiagnostics, IdsAndKindsHeldInTextsAreReadForTheFinding) {
  auto doc = bootstrap_doc().value();
  auto list = blocks(page_of(doc, "index")).value();
  auto push = [&](bool in_texts) {
    auto b = list.push_container(zuvo::ZuvoMap::new_detached()).value();
    if (in_texts) {
      b.insert_container("id", zuvo::ZuvoText::new_detached()).value().insert(0, "one").value();
      b.insert_container("type", zuvo::ZuvoText::new_detached())
          .value()
          .insert(0, "paragraph")
          .value();
    } else {
      b.insert("id", "two").value();
      b.insert("type", "paragraph").value();
    }
    b.insert("position", 5).value();
    b.insert_container("text", zuvo::ZuvoText::new_detached()).value().insert(0, "same").value();
  };
  push(true);
  push(false);
  doc.commit();
  auto snapshot = zuvo::export_doc(doc, zuvo::ExportMode::snapshot());
  if (!snapshot) GTEST_SKIP() << "snapshots are not available";
  auto loaded = zuvo::from_snapshot(*snapshot).value();

  for (zuvo::ZuvoDoc* d : {&doc, &loaded}) {
    auto found = duplicate_block_diagnostics_for_doc(*d).value();
    ASSERT_EQ(found.size(), 1u) << "equal kinds, position and text";
    EXPECT_EQ(found[0].reason, "same_position_and_content");
    EXPECT_EQ(found[0].first_block_id, "one");
    EXPECT_EQ(found[0].duplicate_block_id, "two");
  }
}

// Opening repairs and scans in one walk; what it writes and reports must be what the repair
// followed by a scan give, also where the repair is what makes two blocks duplicates (a missing
// position becomes the list index another block already has) and where a page has no id.
TEST(DuplicateBlockDiagnostics, RepairingAndScanningInOneWalkMatchesTheTwoSteps) {
  auto build = [](bool page_without_id) {
    auto doc = bootstrap_doc().value();
    doc.start_auto_commit();
    auto page = page_of(doc, "index");
    auto list = blocks(page).value();
    // An empty optional leaves the key out entirely, which is a different kind of damage than the
    // blank id used below.
    auto push = [&](std::optional<const char*> id, std::optional<std::int64_t> position,
                    const char* text) {
      auto b = list.push_container(zuvo::ZuvoMap::new_detached()).value();
      if (id) b.insert("id", *id).value();
      b.insert("type", "paragraph").value();
      if (position) b.insert("position", *position).value();
      b.insert_container("text", zuvo::ZuvoText::new_detached()).value().insert(0, text).value();
    };
    // The two bootstrap blocks sit at 0 and 1; list indices 2 to 5 follow.
    push("x", 3, "same");
    push(std::nullopt, std::nullopt, "same");  // repaired to a legacy id and position 3
    // Shares its id with the first pushed block but neither position nor text, so this pair can
    // only be found by id.
    push("x", 9, "other");
    // Gets a generated id but keeps position 4, since only the id is unusable.
    push("  ", 4, "blank id");
    if (page_without_id) page.delete_("id").value();
    doc.commit();
    return doc;
  };
  for (bool page_without_id : {false, true}) {
    auto two_steps = build(page_without_id);
    // Copied before any repair, so both documents hold the same damage in the same containers.
    // Building a second document could give its blocks other container ids and therefore other
    // legacy ids.
    auto one_walk = fork_document(two_steps).value();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_bootstrap_doc(two_steps));
    auto reported = report_duplicate_blocks_for_doc(two_steps);
    // Covers the output of both steps, the repair and the report, because the combined call is
    // captured as a whole as well.
    const std::string expected = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    auto combined = ensure_bootstrap_doc_and_report_duplicates(one_walk);
    const std::string got = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, expected);
    // The combined call must succeed or fail exactly as the separate report does, and on failure
    // with the same text.
    ASSERT_EQ(static_cast<bool>(combined), static_cast<bool>(reported)) << page_without_id;
    if (!reported) {
      EXPECT_EQ(combined.error().text(), reported.error().text());
    }
    // Legacy ids name the block's container, so both documents repair alike.
    EXPECT_EQ(one_walk.get_deep_value(), two_steps.get_deep_value());
    if (!page_without_id) {
      // Two empty outputs would also be equal, so these checks make sure that both kinds of
      // finding were really printed.
      EXPECT_NE(got.find("reason=duplicate_id"), std::string::npos) << got;
      EXPECT_NE(got.find("reason=same_position_and_content"), std::string::npos) << got;
    }
  }
}

TEST(Base64Url, EncodesWithoutPadding) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string out;
  };
  // 0xfb splits into 111110 and 11 filled up with zeros, giving the values 62 and 48, so "-w".
  // With 0xff added the values are 62, 63 and 60, so "-_8". These inputs reach both characters in
  // which the URL alphabet differs from the standard one.
  for (const Case& c : {Case{{}, ""}, Case{{0xfb}, "-w"}, Case{{0xfb, 0xff}, "-_8"},
                        Case{{'a', 'b', 'c'}, "YWJj"}}) {
    EXPECT_EQ(base64url_nopad(c.in), c.out);
  }
}

TEST(KelmoWorkspaceOpen, BootstrapsMissingAndEmptyFilesAndSavesThem) {
  // An empty file is treated like a missing one and not as a damaged document.
  for (bool empty_file : {false, true}) {
    TempDir tmp;
    if (empty_file) testing::write_file(tmp / "workspace.zuvo", "");
    auto ws = open_workspace(tmp.path());
    // No save is called here, so the open itself must have written the new document.
    EXPECT_FALSE(testing::read_file(tmp / "workspace.zuvo").empty());
    EXPECT_TRUE(ws.last_disk_hash().has_value());
    EXPECT_EQ(ws.index_page_id().value(), "index");
  }
}

TEST(KelmoWorkspaceOpen, AnUnchangedSnapshotIsNotRewritten) {
  TempDir tmp;
  { auto ws = open_workspace(tmp.path()); }
  // The first workspace has gone out of scope by now, so these are the bytes it left behind.
  const std::string before = testing::read_file(tmp / "workspace.zuvo");
  auto ws = open_workspace(tmp.path());
  EXPECT_EQ(testing::read_file(tmp / "workspace.zuvo"), before);
  // The remembered hash is that of the bytes on disk, also when the open writes nothing.
  EXPECT_EQ(ws.last_disk_hash(), content_hash(before));
}

TEST(KelmoWorkspaceOpen, FailuresLeaveTheFileAlone) {
  TempDir tmp;
  testing::write_file(tmp / "workspace.zuvo", "garbage");
  auto config = KelmoConfig::for_data_dir(tmp.path(), "default").value();
  auto ws = KelmoWorkspace::open(config, testing::test_codec());
  ASSERT_FALSE(ws);
  // Content that cannot be read is an error. Starting over with a fresh document would overwrite
  // the user's file.
  EXPECT_EQ(ws.error().kind(), KelmoErrorKind::Zuvo);
  EXPECT_EQ(testing::read_file(tmp / "workspace.zuvo"), "garbage");

  TempDir tmp2;
  testing::write_file(tmp2 / "sync-state.json", "{not json");
  auto ws2 = KelmoWorkspace::open(KelmoConfig::for_data_dir(tmp2.path(), "default").value(),
                                  testing::test_codec());
  ASSERT_FALSE(ws2);
  EXPECT_EQ(ws2.error().kind(), KelmoErrorKind::Json);
  // The broken sync state stops the open before the bootstrapped document is saved, so no
  // workspace file is left behind.
  EXPECT_FALSE(std::filesystem::exists(tmp2 / "workspace.zuvo"));
}

}  // namespace
}  // namespace kelmo
