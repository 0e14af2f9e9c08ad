// verify on files damaged beneath every checksum: each entry of both tables changed byte by byte
// and every checksum sealed again, so that the change blocks, the state entries, the load, the
// replay and the workspace checks all meet bytes no writer produced. Any report is fine; a crash
// is not, and a change the engine refuses must be named as damage.

#include <gtest/gtest.h>

#include <filesystem>

#include "kelmo/core/workspace.h"
#include "kelmo/tools/verify.h"
#include "temp_dir.h"
#include "zuvo/encoding.h"
#include "zuvo/encoding/envelope.h"
#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/encoding/state_entry.h"
#include "zuvo/kv/mem_kv_store.h"

namespace kelmo::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the undamaged snapshot that the test starts from. The bytes are exported from the open
// document, so they outlive the temporary directory, which goes away on return.
Bytes workspace_bytes() {
  test_support::TempDir dir;
  auto config = KelmoConfig::for_data_dir(dir.path(), "default").value();
  auto ws = KelmoWorkspace::open(std::move(config)).value();
  auto page = ws.create_page(std::string("Alpha")).value();
  UpdatePageBlocksRequest request;
  request.page_id = page.id;
  BlockInput title{std::nullopt, "title", "Alpha", {}, {}, {}, {}, {}};
  BlockInput item{std::nullopt, "todo", "check", 1, {}, true, {}, {}};
  BlockInput marked{std::nullopt, "paragraph", "", {}, {}, {}, {}, {}};
  marked.rich_text = {{"plain ", {}}, {"code", {InlineMarkInput{"inline_code", {}, {}, {}}}}};
  request.blocks = {title, item, marked};
  EXPECT_TRUE(ws.update_page_blocks(request));
  auto bytes = zuvo::export_doc(ws.doc(), zuvo::ExportMode::snapshot()).value();
  return bytes;
}

// Copies the key and value pairs out of a serialized table, in scan order, so that the caller can
// change them after the store is gone.
std::vector<zuvo::kv::KvEntry> entries_of(const Bytes& table) {
  zuvo::kv::MemKvStore store;
  EXPECT_TRUE(store.import_all(zuvo::ByteView(table)));
  std::vector<zuvo::kv::KvEntry> out;
  auto it = store.scan(zuvo::kv::Bound::unbounded(), zuvo::kv::Bound::unbounded());
  while (auto e = it.next().value()) out.push_back(*e);
  return out;
}

// Rebuilds the table with one value replaced. The key comes from the same table, so set overwrites
// it and the other entries stay as they were; exporting again gives the table checksums that fit
// the changed value.
Bytes with_entry(const Bytes& table, const zuvo::kv::KvEntry& entry) {
  zuvo::kv::MemKvStore store;
  EXPECT_TRUE(store.import_all(zuvo::ByteView(table)));
  EXPECT_TRUE(store.set(entry.key, entry.value));
  return store.export_all().value();
}

// Wraps both tables in a new envelope whose checksum fits them, with an empty third section.
Bytes seal(const Bytes& history, const Bytes& state) {
  return zuvo::encoding::encode_with(zuvo::EncodeMode::FastSnapshot, [&](Bytes& out) {
    zuvo::encoding::write_snapshot_body(out, {history, state, Bytes()});
  });
}

// Calls the verifier in this process, so a crash in it ends the test itself.
VerifyReport check(Bytes bytes) {
  Progress quiet = Progress::silent();
  return verify_snapshot(std::make_shared<const Bytes>(std::move(bytes)), "case", quiet);
}

TEST(VerifyHostile, EntriesChangedBeneathEveryChecksum) {
  const Bytes good = workspace_bytes();
  // The starting file must be healthy, or the damage counted below would prove nothing.
  ASSERT_TRUE(check(good).healthy());
  auto views = zuvo::encoding::parse_snapshot_views(
      zuvo::ByteView(good).subspan(zuvo::encoding::kHeaderSize));
  ASSERT_TRUE(views && views->state);
  const Bytes history(views->oplog.begin(), views->oplog.end());
  const Bytes state(views->state->begin(), views->state->end());

  std::size_t damaged = 0;
  std::size_t cases = 0;
  for (const bool in_history : {true, false}) {
    const Bytes& table = in_history ? history : state;
    for (const zuvo::kv::KvEntry& entry : entries_of(table)) {
      // Long values are sampled: 240 bytes give a step of 10 and 24 offsets, while values under 48
      // bytes have each byte tried.
      const std::size_t step = std::max<std::size_t>(1, entry.value.size() / 24);
      for (std::size_t at = 0; at < entry.value.size(); at += step) {
        for (const std::uint8_t mask :
             {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
          zuvo::kv::KvEntry changed = entry;
          // XOR with a nonzero mask is sure to change the byte: 0x40 becomes 0x41, 0xc0 and 0xbf
          // in turn.
          changed.value[at] ^= mask;
          const Bytes changed_table = with_entry(table, changed);
          const Bytes file = in_history ? seal(changed_table, state) : seal(history, changed_table);
          const VerifyReport report = check(file);
          ++cases;
          if (!report.healthy()) ++damaged;
          // What a bridge would refuse to open is always reported as damage.
          const bool opens = zuvo::from_snapshot(file).has_value();
          // The implication runs one way: a file that does not open must be reported, but one that
          // opens may be reported as well.
          if (!opens) {
            EXPECT_FALSE(report.healthy())
                << "entry of " << entry.key.size() << " bytes, byte " << at;
          }
        }
      }
      // Cut short, and emptied.
      for (const std::size_t keep : {entry.value.size() / 2, std::size_t{1}}) {
        // A value of 100 bytes is cut to 50 and then to 1; std::min keeps resize from lengthening
        // a shorter one. These runs are not counted, since getting through them is the check.
        zuvo::kv::KvEntry cut = entry;
        cut.value.resize(std::min(keep, cut.value.size()));
        const Bytes changed_table = with_entry(table, cut);
        (void)check(in_history ? seal(changed_table, state) : seal(history, changed_table));
      }
    }
  }
  // Guards against a loop that passes because it met no entries or because no change was ever
  // noticed.
  EXPECT_GT(cases, 100u);
  EXPECT_GT(damaged, 0u);
}

}  // namespace
}  // namespace kelmo::tools
