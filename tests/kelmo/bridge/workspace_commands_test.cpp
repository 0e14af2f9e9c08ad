// Workspace commands through the running executable, as a host session uses them, and the file
// watcher between two bridges sharing one data directory.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "bridge_process.h"

namespace kelmo::bridge::testing {
namespace {

using nlohmann::json;

std::map<std::string, std::string> bridge_env(const TempDir& home) {
  return {{"KELMO_HOME", home.path()},
          {"KELMO_DEV_BRIDGE_BIND", "127.0.0.1:0"},
          {"KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE", "1"},
          {"NO_COLOR", "1"}};
}

json parse_ok(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json::parse(reply.body, nullptr, false);
}

json next_payload(BridgeProcess& bridge,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto line = bridge.read_line(timeout);
  if (!line) return nullptr;
  json message = json::parse(*line, nullptr, false);
  EXPECT_EQ(message["name"], "kelmo-workspace-changed") << *line;
  return message["payload"];
}

std::string window(int id) { return "X-Kelmo-Window-Id: " + std::to_string(id) + "\r\n"; }

std::vector<std::string> block_texts(const json& page) {
  std::vector<std::string> out;
  for (const auto& block : page["blocks"]) out.push_back(block["text"]);
  return out;
}

TEST(WorkspaceCommands, HostSessionEditsSearchesDeletesAndSurvivesRestart) {
  TempDir home;
  std::string page_id;
  {
    BridgeProcess bridge(bridge_env(home));
    ASSERT_TRUE(bridge.wait_ready()) << bridge.stderr_text();

    // The answer's objects list their keys in byte order; no page asked means the index page.
    auto initial = bridge.command("get_workspace", R"({"pageId":null})");
    ASSERT_EQ(initial.status, 200) << initial.body;
    EXPECT_EQ(initial.body.rfind(R"({"all_pages":)", 0), 0u) << initial.body;
    json index_view = json::parse(initial.body);
    EXPECT_EQ(index_view["current_page"]["id"], index_view["index_page_id"]);

    json created = parse_ok(bridge.command("create_page", R"({"title":"Groceries"})", window(3)));
    page_id = created["current_page"]["id"];
    EXPECT_EQ(created["current_page"]["title"], "Groceries");
    json event = next_payload(bridge);
    EXPECT_EQ(event, (json{{"kind", "page_created"},
                           {"pageId", page_id},
                           {"sourceWindowId", 3},
                           {"sourceWindowLabel", "electron-3"}}));

    // Whole-page replacement, checked against the revision the host last saw.
    json page = created["current_page"];
    json blocks = json::array();
    blocks.push_back({{"id", page["blocks"][0]["id"]}, {"kind", "title"}, {"text", "Groceries"}});
    blocks.push_back({{"kind", "paragraph"}, {"text", "buy apples and pears"}});
    json replaced = parse_ok(bridge.command(
        "update_page_blocks",
        json{{"pageId", page_id}, {"expectedUpdatedAt", page["revision"]}, {"blocks", blocks}}
            .dump()));
    EXPECT_EQ(block_texts(replaced["current_page"]),
              (std::vector<std::string>{"Groceries", "buy apples and pears"}));
    event = next_payload(bridge);
    EXPECT_EQ(event["kind"], "page_updated");
    EXPECT_EQ(event["pageId"], page_id);
    EXPECT_EQ(event["sourceWindowLabel"], "__kelmo_bridge__");

    // A granular edit from another window.
    std::string stale_revision = replaced["current_page"]["revision"];
    json insert = {{"type", "insert_block"},
                   {"index", 2},
                   {"block",
                    {{"id", "0b6c6d2e-5f1a-4c8e-9a7b-3d2e1f0a9b8c"},
                     {"kind", "todo"},
                     {"text", "milk"},
                     {"checked", false}}}};
    auto edit_reply = bridge.command(
        "update_page",
        json{{"pageId", page_id}, {"expectedRevision", stale_revision}, {"mutations", {insert}}}
            .dump(),
        window(5));
    json edited = parse_ok(edit_reply);
    EXPECT_EQ(block_texts(edited["current_page"]),
              (std::vector<std::string>{"Groceries", "buy apples and pears", "milk"}));
    EXPECT_NE(edited["current_page"]["revision"], stale_revision);
    event = next_payload(bridge);
    EXPECT_EQ(event["sourceWindowId"], 5);
    EXPECT_EQ(event["sourceWindowLabel"], "electron-5");

    // The revision is stale now: refused with the core's text, nothing changes, no event.
    auto stale = bridge.command(
        "update_page",
        json{{"pageId", page_id}, {"expectedRevision", stale_revision}, {"mutations", {insert}}}
            .dump());
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.body, "page changed before save could be applied: " + page_id);
    // Bad requests and core errors alike answer 400 without an event.
    struct Failure {
      std::string name;
      std::string body;
      std::string text;
    };
    for (const auto& c : std::vector<Failure>{
             {"read_note", "{}", "pageId"},
             {"update_page", R"({"pageId":"x","mutations":[{"type":"teleport"}]})", "[0]"},
             {"update_page", R"({"pageId":"nope","mutations":[]})", "page not found: nope"},
             {"delete_page", json{{"pageId", index_view["index_page_id"]}}.dump(),
              "the index page cannot be deleted"},
         }) {
      auto reply = bridge.command(c.name, c.body);
      EXPECT_EQ(reply.status, 400) << c.name << " " << c.body;
      EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
    }

    // Reads: search, note, a specific page.
    json results = parse_ok(bridge.command("search_pages", R"({"query":"PEARS"})"));
    ASSERT_EQ(results.size(), 1u) << results.dump();
    EXPECT_EQ(results[0]["id"], page_id);
    EXPECT_FALSE(results[0]["body_match"].is_null());
    json note = parse_ok(bridge.command("read_note", json{{"pageId", page_id}}.dump()));
    EXPECT_NE(note.dump().find("milk"), std::string::npos) << note.dump();
    // Nothing changed since the edit: its answer, written while the file was saved, is byte for
    // byte the view a read shows now.
    auto shown = bridge.command("get_workspace", json{{"pageId", page_id}}.dump());
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body, edit_reply.body);

    // A note edit in Markdown is a page update too.
    json noted = parse_ok(bridge.command(
        "update_note",
        json{{"pageId", page_id}, {"actions", {{{"type", "append"}, {"markdown", "eggs"}}}}}
            .dump(),
        window(4)));
    EXPECT_NE(noted.dump().find("eggs"), std::string::npos) << noted.dump();
    event = next_payload(bridge);
    EXPECT_EQ(event["kind"], "page_updated");
    EXPECT_EQ(event["sourceWindowLabel"], "electron-4");

    // A second page, deleted again: the answer falls back to the index page.
    json other = parse_ok(bridge.command("create_page", R"({"title":"Scratch"})"));
    std::string other_id = other["current_page"]["id"];
    next_payload(bridge);
    json after_delete =
        parse_ok(bridge.command("delete_page", json{{"pageId", other_id}}.dump(), window(9)));
    EXPECT_EQ(after_delete["current_page"]["id"], after_delete["index_page_id"]);
    EXPECT_EQ(after_delete.dump().find(other_id), std::string::npos);
    event = next_payload(bridge);
    EXPECT_EQ(event["kind"], "page_deleted");
    EXPECT_EQ(event["pageId"], other_id);

    bridge.close_stdin();
    EXPECT_EQ(bridge.wait_exit(), 0);
    // Nothing else was announced, in particular no change of the process's own saves.
    EXPECT_EQ(bridge.read_line(std::chrono::milliseconds(300)), std::nullopt);
  }

  BridgeProcess restarted(bridge_env(home));
  ASSERT_TRUE(restarted.wait_ready()) << restarted.stderr_text();
  json shown = parse_ok(restarted.command("get_workspace", json{{"pageId", page_id}}.dump()));
  EXPECT_EQ(block_texts(shown["current_page"]),
            (std::vector<std::string>{"Groceries", "buy apples and pears", "milk", "eggs"}));
  json results = parse_ok(restarted.command("search_pages", R"({"query":"scratch"})"));
  EXPECT_TRUE(results.empty()) << results.dump();
}

TEST(WorkspaceCommands, FullTextSearchAndBacklinksSeeEveryProcessesEdits) {
  TempDir home;
  BridgeProcess a(bridge_env(home));
  BridgeProcess b(bridge_env(home));
  ASSERT_TRUE(a.wait_ready());
  ASSERT_TRUE(b.wait_ready());

  json created = parse_ok(a.command("create_page", R"({"title":"Groceries"})"));
  const std::string page = created["current_page"]["id"];
  const std::string body = created["current_page"]["blocks"][1]["id"];
  parse_ok(a.command(
      "update_page",
      json{{"pageId", page},
           {"mutations",
            {{{"type", "update_block"},
              {"block",
               {{"id", body}, {"kind", "paragraph"}, {"text", "Buy milk\nand oat flakes"}}}}}}}
          .dump()));
  json found = parse_ok(a.command("search_text", R"({"query":"OAT milk"})"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["page"]["id"], page);
  EXPECT_EQ(found[0]["matching_blocks"], 1);
  EXPECT_EQ(found[0]["blocks"][0]["snippet"], "Buy milk\nand oat flakes");
  EXPECT_EQ(found[0]["blocks"][0]["match"], (json{{"end", 8}, {"start", 4}}));

  // The other process links to the page and writes a word; the first one finds both at once.
  json plans = parse_ok(b.command("create_page", R"({"title":"Plans"})"));
  const std::string plans_id = plans["current_page"]["id"];
  parse_ok(b.command("update_page", json{{"pageId", plans_id},
                                         {"mutations",
                                          {{{"type", "insert_block"},
                                            {"index", 1},
                                            {"block",
                                             {{"id", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"},
                                              {"kind", "page_link"},
                                              {"text", "Groceries"}}}},
                                           {{"type", "insert_block"},
                                            {"index", 2},
                                            {"block",
                                             {{"id", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"},
                                              {"kind", "paragraph"},
                                              {"text", "picnic on sunday"}}}}}}}
                                        .dump()));
  found = parse_ok(a.command("search_text", R"({"query":"picnic","limit":5})"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["page"]["title"], "Plans");
  json links = parse_ok(a.command("get_backlinks", json{{"pageId", page}}.dump()));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["page"]["id"], plans_id);
  EXPECT_EQ(links[0]["block_id"], "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  EXPECT_EQ(links[0]["via"], "page_link");
  EXPECT_EQ(parse_ok(a.command("get_backlinks", json{{"pageId", plans_id}}.dump())), json::array());

  // Bad requests.
  EXPECT_EQ(a.command("search_text", "{}").status, 400);
  EXPECT_EQ(a.command("search_text", R"({"query":"x","limit":-1})").status, 400);
  EXPECT_EQ(a.command("search_text", R"({"query":"x","limit":"5"})").status, 400);
  auto unknown = a.command("get_backlinks", R"({"pageId":"no-such-page"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "page not found: no-such-page");
  EXPECT_EQ(parse_ok(a.command("search_text", R"({"query":"  "})")), json::array());
}

TEST(WorkspaceCommands, ForeignSaveIsAnnouncedOnceOwnSaveNever) {
  TempDir home;
  BridgeProcess first(bridge_env(home));
  ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
  BridgeProcess second(bridge_env(home));
  ASSERT_TRUE(second.wait_ready()) << second.stderr_text();
  // Let both watchers settle after start-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  json created = parse_ok(second.command("create_page", R"({"title":"From B"})"));
  std::string page_id = created["current_page"]["id"];

  json own = next_payload(second);
  EXPECT_EQ(own["kind"], "page_created");
  EXPECT_EQ(second.read_line(std::chrono::milliseconds(400)), std::nullopt)
      << "own save reported as foreign";

  json foreign = next_payload(first);
  EXPECT_EQ(foreign, (json{{"kind", "local_snapshot_changed"},
                           {"pageId", nullptr},
                           {"sourceWindowId", nullptr},
                           {"sourceWindowLabel", "__kelmo_local_cache__"}}));
  EXPECT_EQ(first.read_line(std::chrono::milliseconds(400)), std::nullopt)
      << "one save announced more than once";

  // The announced change is visible to the first bridge's next read.
  json seen = parse_ok(first.command("get_workspace", json{{"pageId", page_id}}.dump()));
  EXPECT_EQ(seen["current_page"]["title"], "From B");

  // Settings live in another file of the same directory: no watcher event.
  ASSERT_EQ(second.command("update_last_viewed_page", json{{"pageId", page_id}}.dump()).status,
            200);
  EXPECT_EQ(first.read_line(std::chrono::milliseconds(400)), std::nullopt);

  // Removing the file is a change too (there is no signature to match).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (entry.path().filename() == "workspace.zuvo") {
      std::filesystem::remove(entry.path());
      break;
    }
  }
  EXPECT_EQ(next_payload(first)["kind"], "local_snapshot_changed");
  EXPECT_EQ(next_payload(second)["kind"], "local_snapshot_changed");

  first.close_stdin();
  second.close_stdin();
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_EQ(second.wait_exit(), 0);
}

}  // namespace
}  // namespace kelmo::bridge::testing
