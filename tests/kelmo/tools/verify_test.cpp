// `kelmo-workspace verify` on real workspace files: what a healthy one holds, each kind of damage
// named where it lies, and the usage errors of the command line.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "kelmo/core/doc_schema.h"
#include "temp_dir.h"
#include "tool_process.h"
#include "zuvo/encoding.h"
#include "zuvo/encoding/envelope.h"
#include "zuvo/encoding/snapshot_body.h"
#include "zuvo/encoding/state_entry.h"
#include "zuvo/kv/mem_kv_store.h"

namespace kelmo::tools::testing {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using test_support::TempDir;

// The tool tests carry files as strings and the encoding functions take byte vectors; this pair
// converts between them without changing a byte, zero bytes included.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A workspace of a few pages written by the core, as a bridge writes it.
std::string healthy_workspace(const std::filesystem::path& dir) {
  // The file is read back while the workspace is still open, so the updates must have reached the
  // disk by the time their calls return.
  auto ws = open_workspace(dir);
  auto alpha = ws.create_page(std::string("Alpha")).value();
  auto beta = ws.create_page(std::string("Beta")).value();
  UpdatePageBlocksRequest request;
  request.page_id = alpha.id;
  request.blocks = {
      block("title", "Alpha"), block("paragraph", "Hello"), block("bulleted_list_item", "one"),
      block("todo", "two"),
      block("paragraph", "see Beta", {InlineMarkInput{"page_link", beta.id, {}, {}}})};
  EXPECT_TRUE(ws.update_page_blocks(request));
  return read_file(dir / "workspace.zuvo");
}

// Runs verify with --json and parses its stdout. Unparsable output gives a discarded json value
// instead of an exception, so a caller that needs a report has to check is_object first. The run
// itself is handed back through run_out for checks on the status.
json verify_json(const std::filesystem::path& file, ToolRun* run_out = nullptr) {
  ToolRun run = run_tool({"verify", "--json", file.string()});
  if (run_out) *run_out = run;
  // run_tool reports a signal as 128 plus its number, so a status below 128 means that the tool
  // exited by itself.
  EXPECT_LT(run.status, 128) << "ended by a signal\n" << run.err;
  return json::parse(run.out, nullptr, false);
}

// Checks the text and JSON reports of one healthy file, then compares the file's bytes, its
// modification time and the directory listing with what they were before both runs.
TEST(VerifyTool, DescribesAHealthyWorkspaceAndChangesNothing) {
  TempDir dir;
  const std::string before = healthy_workspace(dir.path());
  const auto file = dir / "workspace.zuvo";
  // Taken after the workspace was written and before the first run, so files the core leaves
  // beside it are not blamed on verify. A set makes the listing independent of directory order.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  const auto mtime = std::filesystem::last_write_time(file);

  ToolRun text = run_tool({"verify", file.string()});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_TRUE(text.out.starts_with(file.string() + ": healthy\n")) << text.out;
  EXPECT_NE(text.out.find("pages:            3 (index page \"index\")"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("duplicate blocks: none"), std::string::npos) << text.out;
  // run_tool connects stderr to a pipe, not a terminal.
  EXPECT_EQ(text.err, "") << "no progress line into a pipe";

  ToolRun run;
  const json report = verify_json(file, &run);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(report["status"], "healthy");
  EXPECT_TRUE(report["problems"].empty());
  // The index page, Alpha and Beta.
  EXPECT_EQ(report["workspace"]["pages"], 3);
  // Alpha holds the five blocks of the request; the other two pages hold two each, nine in all.
  EXPECT_EQ(report["workspace"]["blocks"], 2 + 2 + 5);
  EXPECT_EQ(report["workspace"]["schema_version"], 5);
  EXPECT_TRUE(report["workspace"]["repairs"].empty());
  EXPECT_GE(report["history"]["changes"].get<int>(), 2);
  EXPECT_GT(report["history"]["operations"].get<int>(), report["history"]["changes"].get<int>());
  EXPECT_GT(report["history"]["table_bytes"].get<int>(), 0);
  EXPECT_EQ(report["history"]["peers"].size(), 2u) << "the bootstrap peer and the editor's";
  EXPECT_TRUE(report["history"]["pending"].empty());
  EXPECT_GT(report["state"]["containers"].get<int>(), 10);

  // Read only: no lock file, no temporary file, the file untouched.
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(std::filesystem::last_write_time(file), mtime);
  std::set<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    after.insert(e.path().filename().string());
  EXPECT_EQ(after, names);
}

// Builds by hand a page with two blocks of one id and a block without id or position, and expects
// exit status 0 with both listed. Findings of this sort must not turn the report into damage.
TEST(VerifyTool, DuplicateBlocksAndPendingRepairsAreFindingsNotDamage) {
  TempDir dir;
  {
    auto ws = open_workspace(dir.path());
    auto page = ws.create_page(std::string("Twice")).value();
    // The blocks go straight into the document's containers, because the case needs entries with a
    // repeated id and with missing fields.
    auto map = ws.page_map(page.id).value();
    auto list = blocks(map).value();
    for (int i = 0; i < 2; ++i) {
      auto b = list.push_container(zuvo::ZuvoMap()).value();
      ASSERT_TRUE(b.insert("id", "same-id"));
      ASSERT_TRUE(b.insert("type", "paragraph"));
      // Both copies have the same id and the same position, yet one duplicate is expected, with
      // the id as its reason.
      ASSERT_TRUE(b.insert("position", 5));
    }
    // A block written by an old version: no id, no position. Opening repairs it.
    auto old = list.push_container(zuvo::ZuvoMap()).value();
    ASSERT_TRUE(old.insert("type", "paragraph"));
    ws.doc().commit();
    // Exported and written directly over the workspace file, so that verify meets the blocks as
    // they were inserted. The scope then closes the workspace before the tool runs.
    auto bytes = zuvo::export_doc(ws.doc(), zuvo::ExportMode::snapshot()).value();
    write_file(dir / "workspace.zuvo", text_of(bytes));
  }
  ToolRun run;
  const json report = verify_json(dir / "workspace.zuvo", &run);
  EXPECT_EQ(run.status, 0) << run.out;
  ASSERT_EQ(report["workspace"]["duplicates"].size(), 1u) << run.out;
  EXPECT_EQ(report["workspace"]["duplicates"][0]["reason"], "duplicate_id");
  EXPECT_EQ(report["workspace"]["duplicates"][0]["first_block_id"], "same-id");
  // The last block lacks both fields, so it counts once in each line; the two duplicates have both
  // and count in neither.
  EXPECT_EQ(report["workspace"]["repairs"],
            json::array({"1 blocks without an id get one",
                         "1 blocks without a position get their list index"}));
  // The text form must name the duplicate too, not just the JSON.
  EXPECT_NE(run_tool({"verify", (dir / "workspace.zuvo").string()}).out.find("duplicate_id"),
            std::string::npos);
}

// The sections of a snapshot, to be changed and sealed again with a valid checksum: damage that
// only the layers under the envelope can find.
struct Sections {
  Bytes history;
  Bytes state;
};

// Takes a snapshot apart into its two tables. The body starts after the fixed-size header, and the
// tables are copied because the local bytes they are read from end with this function.
Sections sections_of(const std::string& file) {
  const Bytes bytes = bytes_of(file);
  auto views = zuvo::encoding::parse_snapshot_views(
      zuvo::ByteView(bytes).subspan(zuvo::encoding::kHeaderSize));
  EXPECT_TRUE(views);
  return Sections{Bytes(views->oplog.begin(), views->oplog.end()),
                  Bytes(views->state->begin(), views->state->end())};
}

// The inverse of sections_of: writes both tables into a fresh envelope, with an empty third
// section. The checksum is computed over the changed body, so verify gets past the header and
// reaches the damage inside.
std::string seal(const Sections& s) {
  return text_of(zuvo::encoding::encode_with(zuvo::EncodeMode::FastSnapshot, [&](Bytes& out) {
    zuvo::encoding::write_snapshot_body(out, {s.history, s.state, Bytes()});
  }));
}

// The table with `change` applied to its store (entries as key and value).
Bytes edit_table(const Bytes& table, const std::function<void(zuvo::kv::MemKvStore&)>& change) {
  // The table passes through a store instead of being patched in place, so its index and block
  // checksums are written anew and fit the changed entries.
  zuvo::kv::MemKvStore store;
  EXPECT_TRUE(store.import_all(zuvo::ByteView(table)));
  change(store);
  return store.export_all().value();
}

// Lists a table's entries in scan order as copies, which lets a case pick a real key to damage.
std::vector<zuvo::kv::KvEntry> entries(const Bytes& table) {
  zuvo::kv::MemKvStore store;
  EXPECT_TRUE(store.import_all(zuvo::ByteView(table)));
  std::vector<zuvo::kv::KvEntry> out;
  auto it = store.scan(zuvo::kv::Bound::unbounded(), zuvo::kv::Bound::unbounded());
  while (auto e = it.next().value()) out.push_back(*e);
  return out;
}

// Changes one byte and keeps the length. The mask is not zero, so the result is sure to differ,
// and a second call at the same place would restore it. The position must lie inside the string.
std::string flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x5a);
  return s;
}

// Makes one file for each kind of damage, runs verify on it as JSON and as text, and expects
// status 1 and a problem with the right place and message. Damage to the outer layers is made by
// cutting or flipping bytes of the good file; damage to the inner ones by editing a table and
// sealing it again.
TEST(VerifyTool, NamesEachKindOfDamageWhereItLies) {
  TempDir dir;
  const std::string good = healthy_workspace(dir.path());
  const Sections parts = sections_of(good);
  // Offset of the first byte of the history table. Each table follows its own four-byte length,
  // which is the 4 added for state_at: with a history of 1000 bytes the state table starts at 26 +
  // 1000 + 4 = 1030.
  const std::size_t history_at = 26;
  const std::size_t state_at = history_at + parts.history.size() + 4;
  // The cases flip and cut up to 50 bytes into a table, so both must be longer than that for the
  // damage to land where its case says.
  ASSERT_GT(parts.history.size(), 100u);
  ASSERT_GT(parts.state.size(), 100u);

  // A later save of the same workspace: its history with the earlier state contradicts it.
  TempDir later_dir;
  // Copied before it is changed, so both saves share their early history and differ by the page
  // Gamma alone.
  std::filesystem::copy_file(dir / "workspace.zuvo", later_dir / "workspace.zuvo");
  {
    auto ws = open_workspace(later_dir.path());
    ASSERT_TRUE(ws.create_page(std::string("Gamma")));
  }
  const Sections later = sections_of(read_file(later_dir / "workspace.zuvo"));

  std::string update_stream;
  {
    // The same document exported as updates instead of a snapshot: a whole and valid file, but of
    // a kind that verify must refuse at the header.
    auto ws = open_workspace(dir.path());
    update_stream = text_of(zuvo::export_doc(ws.doc(), zuvo::ExportMode::updates({})).value());
  }
  std::string newer_schema;
  {
    // Done on a copy in its own directory, which leaves the first workspace at its schema.
    TempDir d;
    std::filesystem::copy_file(dir / "workspace.zuvo", d / "workspace.zuvo");
    auto ws = open_workspace(d.path());
    // One above the version 5 that a healthy workspace reports.
    ASSERT_TRUE(ws.doc().get_map(kMetaRoot).insert("schema_version", 6));
    ws.doc().commit();
    newer_schema = text_of(zuvo::export_doc(ws.doc(), zuvo::ExportMode::snapshot()).value());
  }

  // These two replace one table and keep the other from the good file, so a problem that is found
  // comes from the replaced one.
  auto with_history = [&](const Bytes& history) { return seal({history, parts.state}); };
  auto with_state = [&](const Bytes& state) { return seal({parts.history, state}); };
  const auto history_entries = entries(parts.history);
  // A twelve-byte key picks out a change block here; the version vector, for one, has the two-byte
  // key "vv". The case "change block cut" halves this entry's value.
  const auto block_entry = std::find_if(history_entries.begin(), history_entries.end(),
                                        [](const auto& e) { return e.key.size() == 12; });
  ASSERT_NE(block_entry, history_entries.end());
  const auto state_entries = entries(parts.state);
  ASSERT_FALSE(state_entries.empty());

  // One damaged file and what the report must say of it. The place is matched as a prefix and the
  // message as a substring, so block counts and ids need not be spelled out.
  struct Case {
    std::string name;
    std::string bytes;
    std::string where;    // of the first problem, or of any problem with `any`
    std::string message;  // a part of its message
    bool any = false;
    bool contents_read = false;  // what the file holds is still reported
  };
  // In the cut cases the number in the message follows from the cut: history_at + 50 leaves 50
  // bytes after the length of the history table, and state_at + 10 leaves 10 after that of the
  // state table. In "history index garbage" the zero byte is added as a string of its own, because
  // a literal would end there.
  const std::vector<Case> cases = {
      {"empty", "", "file", "empty (0 bytes)"},
      {"text", "not a workspace at all\n", "header", "starts with text (\"not a workspace"},
      {"gzip", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03more", "header", "gzip archive"},
      {"header only, cut", good.substr(0, 12), "header", "cut short: 12 bytes"},
      {"cut in the history", good.substr(0, history_at + 50), "length of the history table",
       "only 50 follow", true},
      {"cut in the state", good.substr(0, state_at + 10), "length of the state table",
       "only 10 follow", true},
      {"checksum flipped", flipped(good, 17), "header", "checksum mismatch", false, true},
      {"history flipped", flipped(good, history_at + 40), "history table, block 1 of",
       "checksum mismatch", true},
      {"state flipped", flipped(good, state_at + 40), "state table, block 1 of",
       "checksum mismatch", true},
      {"future mode", flipped(good, 21), "header", "is unknown: a newer encoding"},
      {"update stream", update_stream, "header", "an update stream"},
      {"history index garbage",
       with_history(bytes_of("ZUVO" + std::string(1, '\0') + std::string(40, 'x'))),
       "history table", "block index cannot be read"},
      {"no version vector",
       with_history(edit_table(parts.history,
                               [](auto& s) { s.remove(zuvo::kv::as_bytes(std::string("vv"))); })),
       "history table", "no version vector"},
      {"change block cut",
       with_history(edit_table(parts.history,
                               [&](auto& s) {
                                 // Half of a real value under its real key: the table stays
                                 // readable and only the decoding of this block can fail.
                                 Bytes half(block_entry->value.begin(),
                                            block_entry->value.begin() +
                                                static_cast<long>(block_entry->value.size() / 2));
                                 ASSERT_TRUE(s.set(block_entry->key, half));
                               })),
       "change block of peer", "cannot be decoded"},
      {"state entry garbage",
       with_state(edit_table(parts.state,
                             [&](auto& s) {
                               // Replaces the first state entry whole, with two bytes in place of
                               // its encoded state.
                               ASSERT_TRUE(s.set(state_entries.front().key, Bytes{0x01, 0x7f}));
                             })),
       "state of cid:", "cannot be decoded"},
      {"state behind the history", seal({later.history, parts.state}), "page ",
       "missing from the stored state", true, true},
      {"newer schema", newer_schema, "workspace", "a bridge of this version refuses", false, true},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so the loop must finish both runs before it goes on.
    const auto file = dir / ("case.zuvo");
    write_file(file, c.bytes);
    ToolRun run;
    const json report = verify_json(file, &run);
    EXPECT_EQ(run.status, 1) << c.name << "\n" << run.out << run.err;
    // Stops the test here, because indexing a discarded value below would not give a useful
    // failure.
    ASSERT_TRUE(report.is_object()) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(report["status"], "damaged") << c.name;
    ASSERT_FALSE(report["problems"].empty()) << c.name;
    bool found = false;
    for (const json& p : report["problems"]) {
      const std::string where = p["where"];
      const std::string message = p["message"];
      if (where.starts_with(c.where) && message.find(c.message) != std::string::npos) found = true;
      // Without `any` only the first problem counts, so the loop ends after one look. The cases
      // with `any` may report other problems before the expected one.
      if (!c.any) break;
    }
    EXPECT_TRUE(found) << c.name << "\n" << report["problems"].dump(1);
    EXPECT_EQ(report["contents_read"], c.contents_read) << c.name;
    // Reading the contents is not the same as loading: with a wrong header checksum the tables can
    // still be read and described, but the file does not load. The other two cases with
    // contents_read do load, though they are reported as damaged.
    EXPECT_EQ(report["loads"], c.contents_read && c.name != "checksum flipped") << c.name;
    // The text form names the same place.
    ToolRun text = run_tool({"verify", file.string()});
    EXPECT_EQ(text.status, 1) << c.name;
    EXPECT_TRUE(text.out.starts_with(file.string() + ": damaged\n")) << c.name << text.out;
    // Only the place is looked for in the text form, anywhere in the output.
    EXPECT_NE(text.out.find(c.where), std::string::npos) << c.name << text.out;
  }
}

// Every single-byte change and every cut of a small workspace: a report, never a crash.
TEST(VerifyTool, NoDamageCrashesIt) {
  TempDir dir;
  const std::string good = healthy_workspace(dir.path());
  const auto file = dir / "case.zuvo";
  // Positions are sampled to bound the number of processes: a file of 4000 bytes gives a step of
  // 100 and 40 positions, with two runs at each.
  for (std::size_t at = 0; at < good.size(); at += std::max<std::size_t>(1, good.size() / 40)) {
    // One file with the byte at this position changed and one that ends just before it; at
    // position 0 the second is empty.
    for (const std::string& bytes : {flipped(good, at), good.substr(0, at)}) {
      write_file(file, bytes);
      ToolRun run = run_tool({"verify", file.string()});
      // Either verdict is accepted. A signal gives 128 or more and a failed exec 127, and both
      // fail here.
      EXPECT_TRUE(run.status == 0 || run.status == 1) << at << " " << run.status << run.err;
    }
  }
}

// Checks the command line itself: usage errors end with status 2, which sets them apart from the 1
// of a damaged file, and put their message on stderr with nothing on stdout.
TEST(VerifyTool, CommandLineUsage) {
  TempDir dir;
  // Called for the file it leaves in the directory; the returned bytes are not needed.
  healthy_workspace(dir.path());
  const std::string file = (dir / "workspace.zuvo").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_err;
  };
  // The first row passes no arguments at all. The rows with a path pair a command with the wrong
  // kind of thing, such as a directory for verify or a file for export-markdown, or with a path
  // that does not exist.
  const std::vector<Case> cases = {
      {{}, 2, "no command given"},
      {{"verify"}, 2, "missing FILE"},
      {{"verify", file, file}, 2, "too many arguments"},
      {{"verify", "--fast", file}, 2, "unknown option '--fast'"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"verify", (dir / "nothing.zuvo").string()}, 2, "nothing.zuvo: no such file"},
      {{"verify", dir.path().string()}, 2, "is a data directory; verify its file"},
      {{"export-markdown", dir.path().string()}, 2, "missing OUT_DIR"},
      {{"import-markdown", dir.path().string()}, 2, "missing FILE..."},
      {{"backup", dir.path().string()}, 2, "missing OUT_FILE"},
      {{"dump"}, 2, "missing DATA_DIR"},
      {{"dump", dir.path().string(), "x"}, 2, "too many arguments"},
      {{"dump", (dir / "none").string()}, 2, "no such data directory"},
      {{"export-markdown", file, (dir / "out").string()}, 2, "is not a directory"},
  };
  for (const Case& c : cases) {
    ToolRun run = run_tool(c.args);
    // Joined only to name the failing row in the messages.
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    EXPECT_EQ(run.status, c.status) << args << run.err;
    EXPECT_NE(run.err.find(c.in_err), std::string::npos) << args << run.err;
    EXPECT_TRUE(run.out.empty()) << args << run.out;
  }

  ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  // Every command must be listed in the general help and have a help text of its own that opens
  // with its usage line.
  for (const char* command : {"verify", "export-markdown", "import-markdown", "backup", "dump"}) {
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
    ToolRun own = run_tool({command, "--help"});
    EXPECT_EQ(own.status, 0) << command;
    EXPECT_TRUE(own.out.starts_with(std::string("Usage: kelmo-workspace ") + command)) << own.out;
  }
  ToolRun version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  // regex_match has to cover the whole output, so an extra line or a missing newline fails.
  EXPECT_TRUE(
      std::regex_match(version.out, std::regex("kelmo-workspace [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
}

}  // namespace
}  // namespace kelmo::tools::testing
