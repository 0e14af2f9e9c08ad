// export-markdown, import-markdown and dump on real data directories: a round trip gives the same
// files, and an import lands in a bridge running on the same data directory like any other
// process's edit.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "bridge_process.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace kelmo::tools::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test_support::TempDir;

InlineMarkInput code_mark() { return InlineMarkInput{"inline_code", {}, {}, {}}; }
// The second field holds the target page id and the fourth the URL; a mark fills at most one of
// them, and inline_code needs neither.
InlineMarkInput href_mark(std::string url) { return InlineMarkInput{"href", {}, {}, url}; }
InlineMarkInput page_mark(std::string id) { return InlineMarkInput{"page_link", id, {}, {}}; }

BlockInput item(std::string kind, std::string text, std::uint32_t level,
                std::optional<bool> checked = {}) {
  BlockInput b = block(std::move(kind), std::move(text));
  b.list_level = level;
  b.checked = checked;
  return b;
}

BlockInput spans(std::vector<RichTextSpanInput> rich) {
  BlockInput b;
  b.kind = "paragraph";
  // The plain text is built from the spans, so the two forms of the same paragraph cannot
  // disagree.
  for (const auto& s : rich) b.text += s.text;
  b.rich_text = std::move(rich);
  return b;
}

// The function returns void because ASSERT_TRUE needs that. A failed assertion leaves only this
// helper; the caller goes on. Each list passed in starts with the page's title block.
void set_blocks(KelmoWorkspace& ws, const std::string& page_id, std::vector<BlockInput> blocks) {
  UpdatePageBlocksRequest request;
  request.page_id = page_id;
  request.blocks = std::move(blocks);
  auto stored = ws.update_page_blocks(request);
  ASSERT_TRUE(stored) << stored.error().message();
}

// Every block kind and mark, links between pages both ways, text full of Markdown syntax.
void fill_workspace(const std::filesystem::path& dir) {
  auto ws = open_workspace(dir);
  // All pages are created before any blocks are set, because the links need the ids: index points
  // to Alpha and Beta, and Alpha points to Gamma. Gamma gets no blocks of its own, which covers a
  // page that exports as a bare heading.
  const std::string alpha = ws.create_page(std::string("Alpha")).value().id;
  const std::string beta = ws.create_page(std::string("Beta: the sequel")).value().id;
  const std::string gamma = ws.create_page(std::string("Gamma & Co")).value().id;
  // The link block has no text of its own; the export below shows it under the title of its
  // target, "Beta: the sequel".
  BlockInput to_beta = block("page_link", "");
  to_beta.target_page_id = beta;
  set_blocks(ws, "index",
             {block("title", "Index"), spans({{"Start at ", {}}, {"Alpha", {page_mark(alpha)}}}),
              to_beta});
  // The list levels run 0, 1, 2, 2, 0, 1, so the export has to open two nested lists and then
  // return to the outermost. The code block holds a run of three backticks and ends in a line
  // feed, both of which must survive the fence.
  set_blocks(
      ws, alpha,
      {block("title", "Alpha"), block("heading_1", "Big"), block("heading_2", "Mid"),
       block("heading_3", "Small # 3"),
       block("paragraph", "Plain *text* with [brackets], <tags> and\n1. numbers"),
       item("bulleted_list_item", "one", 0), item("bulleted_list_item", "one.a", 1),
       item("numbered_list_item", "first", 2), item("numbered_list_item", "second", 2),
       item("todo", "do", 0, false), item("todo", "done", 1, true), block("quote", "quoted\nlines"),
       block("code", "int x = `y`;\n```\n"), block("divider", ""),
       spans({{"run ", {}},
              {"ls -l", {code_mark()}},
              {" or visit ", {}},
              {"the site", {href_mark("https://example.com/?q=a b")}},
              {" and ", {}},
              {"Gamma", {page_mark(gamma)}}})});
  set_blocks(ws, beta, {block("title", "Beta: the sequel"), block("paragraph", "Just text.")});
}

// Maps file name to content for the files directly in the directory. The map is sorted by name, so
// the import command built from it gets its arguments in a fixed order.
std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename().string()] = read_file(e.path());
  return out;
}

TEST(MarkdownFiles, ExportImportExportGivesTheSameFiles) {
  TempDir a, b, first, second;
  fill_workspace(a.path());
  ToolRun exported = run_tool({"export-markdown", a.path().string(), first.path().string()});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(exported.out.find("exported 4 pages"), std::string::npos) << exported.out;
  const auto files = files_in(first.path());
  ASSERT_EQ(files.size(), 4u);
  // The title and a heading_1 block are both written with a single "#", so only position tells
  // them apart on the way back. The code block gets a fence of four backticks because its text
  // contains three, and the blank line before the closing fence is the text's own final line feed.
  // The URL contains a space and therefore stands in angle brackets.
  EXPECT_EQ(
      files.at("alpha.md"),
      "# Alpha\n\n# Big\n\n## Mid\n\n### Small \\# 3\n\n"
      "Plain \\*text\\* with \\[brackets\\], \\<tags\\> and\n1\\. numbers\n\n"
      "- one\n  - one.a\n    1. first\n    2. second\n- [ ] do\n  - [x] done\n\n"
      "> quoted\n> lines\n\n"
      "````\nint x = `y`;\n```\n\n````\n\n"
      "---\n\n"
      "run `ls -l` or visit [the site](<https://example.com/?q=a b>) and [Gamma](gamma-co.md)\n");
  // Everything from the marker comment on is generated from the page list and is not content of
  // the index page. The import has to leave it out, or the second export would contain the list
  // twice.
  EXPECT_EQ(files.at("index.md"),
            "# Index\n\nStart at [Alpha](alpha.md)\n\n[Beta: the sequel](beta-the-sequel.md)\n\n"
            "<!-- kelmo-workspace: list of pages, written by export-markdown -->\n\n## Pages\n\n"
            "- [Alpha](alpha.md)\n- [Beta: the sequel](beta-the-sequel.md)\n"
            "- [Gamma & Co](gamma-co.md)\n");
  EXPECT_EQ(files.at("gamma-co.md"), "# Gamma & Co\n");

  std::vector<std::string> args{"import-markdown", b.path().string()};
  // All files go into one run, in name order. Alpha links to gamma-co.md, which comes later in the
  // arguments, so links must resolve to files that have not yet had their turn.
  for (const auto& [name, _] : files) args.push_back((first.path() / name).string());
  ToolRun imported = run_tool(args);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("index.md: into the index page"), std::string::npos) << imported.out;
  ToolRun again = run_tool({"export-markdown", b.path().string(), second.path().string()});
  ASSERT_EQ(again.status, 0) << again.err;
  const auto round_trip = files_in(second.path());
  // Each exported file must reappear with the same name and text; the size check after the loop
  // then rules out additional files.
  for (const auto& [name, text] : files) {
    ASSERT_TRUE(round_trip.count(name)) << name;
    EXPECT_EQ(round_trip.at(name), text) << name;
  }
  EXPECT_EQ(round_trip.size(), files.size());

  // dump shows the same pages as the workspace itself.
  ToolRun dumped = run_tool({"dump", b.path().string()});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  const json dump = json::parse(dumped.out);
  EXPECT_EQ(dump["index_page_id"], "index");
  ASSERT_EQ(dump["pages"].size(), 4u);
  // A set, so that the check does not depend on the order in which dump lists the pages.
  std::set<std::string> titles;
  for (const auto& page : dump["pages"]) titles.insert(page["title"]);
  EXPECT_EQ(titles, (std::set<std::string>{"Index", "Alpha", "Beta: the sequel", "Gamma & Co"}));
  EXPECT_EQ(dump["all_pages"].size(), 4u);
  EXPECT_EQ(dump["pages"][0]["revision"].get<std::string>().substr(0, 7), "sha256:");
}

TEST(MarkdownFiles, ImportReadsEveryFileBeforeWritingAnything) {
  TempDir data, sources;
  write_file(sources / "ok.md", "# Fine\n");
  // The good file comes first and the missing one second. A tool that imported file by file would
  // already have created the workspace when it met the error; the absence of workspace.zuvo shows
  // that it did not.
  ToolRun run = run_tool({"import-markdown", data.path().string(), (sources / "ok.md").string(),
                          (sources / "missing.md").string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("missing.md: no such file"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(data / "workspace.zuvo"));

  // A file without a level-1 heading is named after itself.
  write_file(sources / "plain notes.md", "Some text\n\n## Sub\n");
  ToolRun named =
      run_tool({"import-markdown", data.path().string(), (sources / "plain notes.md").string()});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.out.find("page \"plain notes\""), std::string::npos) << named.out;

  // A damaged workspace is not imported into, nor exported.
  write_file(data / "workspace.zuvo", "garbage");
  ToolRun damaged =
      run_tool({"import-markdown", data.path().string(), (sources / "ok.md").string()});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("workspace.zuvo: cannot be opened"), std::string::npos) << damaged.err;
  // The bytes are compared as well as the status, since a failed import must not replace the
  // damaged file with a new, empty workspace.
  EXPECT_EQ(read_file(data / "workspace.zuvo"), "garbage");
  ToolRun export_damaged =
      run_tool({"export-markdown", data.path().string(), (sources / "out").string()});
  EXPECT_EQ(export_damaged.status, 1);
  EXPECT_NE(export_damaged.err.find("cannot be opened"), std::string::npos) << export_damaged.err;
}

// ---- Beside a running bridge ----

using bridge::testing::BridgeProcess;

// The bridge's home is the same directory that the tools get as data directory, so both work on
// one workspace.zuvo. Port 0 lets the system pick a free port, and the stdin setting lets the test
// end the process by closing its input.
std::map<std::string, std::string> bridge_env(const std::filesystem::path& home) {
  return {{"KELMO_HOME", home.string()},
          {"KELMO_DEV_BRIDGE_BIND", "127.0.0.1:0"},
          {"KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE", "1"},
          {"NO_COLOR", "1"}};
}

// Parsing with exceptions turned off yields a discarded value for a body that is not JSON, so the
// status failure is reported along with the body instead of an exception ending the test.
json ok(const bridge::testing::HttpReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json::parse(reply.body, nullptr, false);
}

bool is_local_change(const std::optional<std::string>& line) {
  // No line counts as no change, which lets the callers poll in a loop without checking for a
  // timeout themselves.
  if (!line) return false;
  const json message = json::parse(*line, nullptr, false);
  return message.is_object() && message["payload"]["kind"] == "local_snapshot_changed";
}

// The watcher starts after the ready line: save the file unchanged until the bridge reports it,
// then let the quiet period pass.
void wait_until_watching(BridgeProcess& bridge, const std::filesystem::path& file) {
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    const std::string bytes = read_file(file);
    // The bytes go to a temporary file in the same directory, which is then renamed over the
    // workspace. The bridge therefore finds either the old file or the complete new one, never a
    // half-written one.
    const auto temp = file.parent_path() / ".workspace.zuvo.test.tmp";
    write_file(temp, bytes);
    std::filesystem::rename(temp, file);
    seen = is_local_change(bridge.read_line(milliseconds(1000)));
  }
  ASSERT_TRUE(seen) << "the bridge's watcher never reported a save";
  // Several saves may have been made before the first report. Their remaining events are read away
  // here until 300 ms pass without a line; otherwise one of them could be taken for the report of
  // the import later on.
  while (bridge.read_line(milliseconds(300))) {
  }
}

TEST(MarkdownFiles, ImportWhileABridgeRunsIsMergedAndToldToItsHost) {
  TempDir home, sources;
  BridgeProcess bridge(bridge_env(home.path()));
  ASSERT_TRUE(bridge.wait_ready()) << bridge.stderr_text();
  const json created = ok(bridge.command("create_page", R"({"title":"Existing"})"));
  const std::string existing = created["current_page"]["id"];
  // Index 1 places the paragraph straight after the title block, which is where the check after
  // the import looks for it.
  const json insert = {{"type", "insert_block"},
                       {"index", 1},
                       {"block",
                        {{"id", "00000000-0000-4000-8000-000000000001"},
                         {"kind", "paragraph"},
                         {"text", "kept text"}}}};
  ok(bridge.command("update_page",
                    json{{"pageId", existing}, {"mutations", json::array({insert})}}.dump()));
  // A failed assertion in the helper only returns from the helper. The wrapper makes it end this
  // test too, which could prove nothing without a working watcher.
  ASSERT_NO_FATAL_FAILURE(wait_until_watching(bridge, home / "workspace.zuvo"));

  write_file(sources / "first.md",
             "# First\n\nSee [the second](second.md).\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  write_file(sources / "second.md", "# Second\n\n- item\n");
  ToolRun run = run_tool({"import-markdown", home.path().string(), (sources / "first.md").string(),
                          (sources / "second.md").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("first.md:5: a table is kept as text"), std::string::npos) << run.err;

  bool told = false;
  // The bridge may send other lines too, so up to 20 are read and only a local_snapshot_changed
  // message counts.
  for (int i = 0; i < 20 && !told; ++i) told = is_local_change(bridge.read_line(milliseconds(500)));
  EXPECT_TRUE(told) << "the host was not told of the import";

  // The host's read after that event shows the imported pages, and nothing it had is lost.
  const json view = ok(bridge.command("get_workspace", json{{"pageId", existing}}.dump()));
  std::map<std::string, std::string> id_of;
  // The import assigns the ids, so the test has to look them up by title.
  for (const auto& p : view["all_pages"]) id_of[p["title"]] = p["id"];
  ASSERT_TRUE(id_of.count("First") && id_of.count("Second") && id_of.count("Existing"))
      << view["all_pages"].dump();
  EXPECT_EQ(view["current_page"]["blocks"][1]["text"], "kept text");
  const json first = ok(bridge.command("get_workspace", json{{"pageId", id_of["First"]}}.dump()));
  // Block 0 is the title. In block 1 the spans are "See ", "the second" and ".", so the link is
  // span 1.
  const json& link_span = first["current_page"]["blocks"][1]["rich_text"][1];
  EXPECT_EQ(link_span["text"], "the second");
  EXPECT_EQ(link_span["marks"][0]["kind"], "page_link");
  EXPECT_EQ(link_span["marks"][0]["target_page_id"], id_of["Second"]);

  // The bridge edits on top of the import; the file holds both.
  const json more = {{"type", "insert_block"},
                     {"index", 2},
                     {"block",
                      {{"id", "00000000-0000-4000-8000-000000000002"},
                       {"kind", "paragraph"},
                       {"text", "after the import"}}}};
  // Index 2 lies behind the title and "kept text". The edit goes through the bridge, so it
  // succeeds only if the bridge can still write after another process changed the file.
  ok(bridge.command("update_page",
                    json{{"pageId", existing}, {"mutations", json::array({more})}}.dump()));
  ToolRun verified = run_tool({"verify", "--json", (home / "workspace.zuvo").string()});
  EXPECT_EQ(verified.status, 0) << verified.out;
  // The four pages are the index, Existing, First and Second.
  EXPECT_EQ(json::parse(verified.out)["workspace"]["pages"], 4);
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait_exit(), 0);
}

}  // namespace
}  // namespace kelmo::tools::testing
