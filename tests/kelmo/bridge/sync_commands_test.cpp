// Sync through the real bridge against a stand-in server: push and pull with their checkpoint,
// what a server's failures and bad answers do, verification of a server, the event listener,
// TLS, and a server that never answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bridge_process.h"
#include "sync_double.h"

namespace kelmo::bridge::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened reads
// as an empty string and raises no error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces the whole file. The temporary stream is destroyed at the end of the statement, which
// flushes and closes it, so a process started on the next line sees the complete text.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Takes the extra variables by value and then sets its own two keys, so a caller can add variables
// but cannot override the home directory or the bind address. Port 0 lets the system pick a free
// port, which is what allows several bridges to run side by side.
std::map<std::string, std::string> bridge_env(const TempDir& home,
                                              std::map<std::string, std::string> extra = {}) {
  extra["KELMO_HOME"] = home.path().string();
  extra["KELMO_BRIDGE_BIND"] = "127.0.0.1:0";
  return extra;
}

// Stores server and password through the bridge's own settings command. The ASSERT returns from
// this helper only, so the calling test carries on after a failure here. The change also makes the
// bridge write a settings_updated event, which a test that reads events line by line must consume
// first.
void configure(BridgeProcess& bridge, const std::string& url, const std::string& password = "pw") {
  auto reply =
      bridge.command("update_settings",
                     json{{"settings", {{"server_url", url}, {"sync_token", password}}}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
}

// The update stream inside a request body the double recorded.
std::string payload_of(const json& request) {
  // The body is 8 bytes of magic, a 4-byte big-endian length, the version vector as JSON, then the
  // updates. With a 7-byte vector the updates start at offset 12 + 7 = 19. A body that ends right
  // after the vector gives an empty string, which the tests read as "nothing was pushed".
  const std::string body = from_hex(request.at("body_hex").get<std::string>());
  if (body.size() < 12) return {};
  // Each byte goes through unsigned char before the shift; a plain char may be signed, and a byte
  // of 0x80 or more would then spread its sign bit over the higher bytes.
  const size_t length =
      (static_cast<unsigned char>(body[8]) << 24) | (static_cast<unsigned char>(body[9]) << 16) |
      (static_cast<unsigned char>(body[10]) << 8) | static_cast<unsigned char>(body[11]);
  return body.substr(12 + length);
}

json version_vector_of(const json& request) {
  const std::string body = from_hex(request.at("body_hex").get<std::string>());
  // Reads just the low two of the four length bytes, which covers vectors of up to 65535 bytes.
  // Unlike payload_of it does not check the size first, so the body must hold the full 12-byte
  // header.
  const size_t length =
      (static_cast<unsigned char>(body[10]) << 8) | static_cast<unsigned char>(body[11]);
  return json::parse(body.substr(12, length));
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps both table indexes within 0 to 15: 0xff gives 15 and 15, so
  // "ff". A negative char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string envelope(const std::string& vv_text, const std::string& payload = "") {
  // The explicit size of 8 keeps the NUL that ends the magic; built from the literal alone, the
  // string would stop after 7 bytes.
  std::string out("KELMOV2\0", 8);
  const auto n = static_cast<uint32_t>(vv_text.size());
  // Writes the length with the highest byte first, the order payload_of reads: a 7-byte vector
  // gives 00 00 00 07. The vector text is not checked, so callers can wrap broken JSON on purpose.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + vv_text + payload;
}

// Host events of one name, read until `count` arrived or the time is up.
std::vector<json> events_named(BridgeProcess& bridge, const std::string& name, size_t count,
                               std::chrono::milliseconds timeout = 10s,
                               std::vector<json>* all = nullptr) {
  std::vector<json> out;
  // One deadline covers the whole wait, and each read gets only the time that is left, so a stream
  // of unrelated events cannot extend it. On a timeout the result is shorter than `count`, and
  // callers have to check its size.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = bridge.read_line(left);
    if (!line) break;
    json event = json::parse(*line, nullptr, false);
    // Events with other names are consumed too and are lost to later reads unless the caller
    // passes `all`, which receives each event in arrival order, the matching ones included.
    if (all) all->push_back(event);
    if (event.value("name", "") == name) out.push_back(event);
  }
  return out;
}

std::vector<std::string> page_titles(BridgeProcess& bridge) {
  auto view = json::parse(bridge.command("get_workspace", "{}").body);
  std::vector<std::string> titles;
  for (const auto& page : view["all_pages"]) titles.push_back(page["title"]);
  // Sorted so that the result does not depend on the order in which the bridge lists its pages.
  std::sort(titles.begin(), titles.end());
  return titles;
}

bool has_title(BridgeProcess& bridge, const std::string& title) {
  auto titles = page_titles(bridge);
  return std::find(titles.begin(), titles.end(), title) != titles.end();
}

TEST(SyncCommands, PushAndPullWithTheCheckpoint) {
  SyncDouble server;
  TempDir home;
  BridgeProcess bridge(bridge_env(home));
  ASSERT_TRUE(bridge.wait_ready());
  // The two trailing slashes must be stripped: the request path checked below has no doubled
  // slash, and the checkpoint holds the plain server URL.
  configure(bridge, server.url() + "//");
  // Takes the settings event off the stream; otherwise the read after the push would return it in
  // place of workspace_synced.
  bridge.read_line();  // settings_updated

  // The window id header comes back in the event: 5 becomes sourceWindowId 5 and the label
  // "electron-5".
  auto push = bridge.command("sync_now", "{}", "X-Kelmo-Window-Id: 5\r\n");
  ASSERT_EQ(push.status, 200) << push.body;
  auto report = json::parse(push.body);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& first = requests[0];
  EXPECT_EQ(first["path"], "/api/v2/workspaces/default/sync");
  EXPECT_EQ(first["headers"]["authorization"], "Bearer pw");
  EXPECT_EQ(first["headers"]["content-type"], "application/octet-stream");
  EXPECT_TRUE(first["headers"].contains("x-kelmo-client-instance-id"));
  EXPECT_FALSE(payload_of(first).empty());
  // Both counters cover whole envelopes, not just the updates. The server's answer here carries no
  // updates, so its size is the 12-byte header plus the version vector, which is as long as the
  // one the bridge sent.
  EXPECT_EQ(report["sent_bytes"], from_hex(first["body_hex"]).size());
  EXPECT_EQ(report["received_bytes"], 12 + version_vector_of(first).dump().size());
  auto event = json::parse(bridge.read_line().value_or("null"));
  EXPECT_EQ(event["payload"], (json{{"kind", "workspace_synced"},
                                    {"pageId", nullptr},
                                    {"sourceWindowId", 5},
                                    {"sourceWindowLabel", "electron-5"}}));

  // The server has everything now: nothing to send.
  ASSERT_EQ(bridge.command("sync_now", "{}").status, 200);
  requests = server.requests();
  EXPECT_TRUE(payload_of(requests[1]).empty());
  auto state = json::parse(read_file(home.path() / "sync-state.json"));
  EXPECT_EQ(state["server_url"], server.url());
  EXPECT_EQ(state["workspace_id"], "default");
  // After the second exchange the checkpoint holds the same version the bridge announced in it.
  // That stored version is what lets a later push leave out what the server already has.
  EXPECT_EQ(state["server_version"], version_vector_of(requests[1]));

  // A pull sends the version alone, without the instance header.
  auto pull = bridge.command("pull_sync", "{}");
  ASSERT_EQ(pull.status, 200) << pull.body;
  requests = server.requests();
  EXPECT_TRUE(payload_of(requests[2]).empty());
  EXPECT_FALSE(requests[2]["headers"].contains("x-kelmo-client-instance-id"));

  // A checkpoint claiming more than the document holds gives a full push again.
  json ahead = state;
  // Raises the end counter of each peer by 100, so the stored version claims edits the document
  // never had. The bridge is stopped before the file is written, and a new process then starts
  // from the altered checkpoint.
  for (auto& [peer, end] : ahead["server_version"].items()) end = end.get<int>() + 100;
  bridge.send_signal(SIGINT);
  ASSERT_EQ(bridge.wait_exit(), 0);
  write_file(home.path() / "sync-state.json", ahead.dump(2));
  BridgeProcess again(bridge_env(home));
  ASSERT_TRUE(again.wait_ready());
  ASSERT_EQ(again.command("sync_now", "{}").status, 200);
  // Index 3 is the fourth request, after two pushes and a pull. `requests` is still the earlier
  // copy, so its first entry is the original full push, and the update bytes have to match it
  // exactly.
  EXPECT_EQ(payload_of(server.requests()[3]), payload_of(requests[0]));

  // And so does another server URL (the settings change clears the checkpoint).
  SyncDouble other;
  configure(again, other.url());
  // Compared as text, which also fixes the key order, the two-space indentation and the missing
  // newline at the end. The file stays in place with null fields; it is not deleted.
  EXPECT_EQ(read_file(home.path() / "sync-state.json"),
            "{\n  \"server_url\": null,\n  \"workspace_id\": null,\n  \"server_version\": null\n}");
  ASSERT_EQ(again.command("sync_now", "{}").status, 200);
  EXPECT_EQ(payload_of(other.requests()[0]), payload_of(requests[0]));
}

TEST(SyncCommands, FailuresAndBadAnswersChangeNothing) {
  SyncDouble server;
  TempDir home;
  BridgeProcess bridge(bridge_env(home));
  ASSERT_TRUE(bridge.wait_ready());

  auto missing = bridge.command("sync_now", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "sync server URL is not configured");
  EXPECT_EQ(bridge.command("pull_sync", "{}").body, "sync server URL is not configured");

  configure(bridge, server.url());
  ASSERT_EQ(bridge.command("sync_now", "{}").status, 200);
  // The baseline for the bad answers below: one successful sync has written both the workspace and
  // a real checkpoint, so a later change to either file shows up as a byte difference.
  const std::string file = read_file(home.path() / "workspace.zuvo");
  const std::string state = read_file(home.path() / "sync-state.json");
  const std::string url = server.url() + "/api/v2/workspaces/default/sync";

  for (int status : {400, 401, 403, 404, 409, 413, 500, 502, 503, 599}) {
    server.control("config", {{"sync", {{"mode", "status"}, {"status", status}}}});
    auto push = bridge.command("sync_now", "{}");
    EXPECT_EQ(push.status, 400) << status;
    EXPECT_NE(push.body.find(std::to_string(status)), std::string::npos) << push.body;
    EXPECT_NE(push.body.find(url), std::string::npos) << push.body;
    // A pull answered with 404 is not a failure. It means the server does not know the workspace,
    // and it clears the checkpoint, which would spoil the saved `state`; the test covers it at the
    // end. A push answered with 404 still fails like the other statuses.
    if (status != 404) {
      auto pull = bridge.command("pull_sync", "{}");
      EXPECT_EQ(pull.status, 400) << status;
    }
  }
  // The server is still in the loop's last mode, 599, a status without a standard reason phrase,
  // so the number itself has to appear in the message. The 503 below pins the full text with its
  // phrase.
  EXPECT_NE(bridge.command("sync_now", "{}").body.find("599"), std::string::npos);
  server.control("config", {{"sync", {{"mode", "status"}, {"status", 503}}}});
  EXPECT_EQ(bridge.command("sync_now", "{}").body,
            "HTTP status 503 Service Unavailable for url (" + url + ")");

  // A working update stream to damage: the first push of a fresh workspace.
  TempDir other_home;
  SyncDouble recorder;
  BridgeProcess other(bridge_env(other_home));
  ASSERT_TRUE(other.wait_ready());
  configure(other, recorder.url());
  ASSERT_EQ(other.command("sync_now", "{}").status, 200);
  const std::string updates = payload_of(recorder.requests()[0]);
  std::string flipped = updates;
  // Toggles one bit in the middle of the stream. The length and the envelope around it stay valid,
  // so the damage can only be noticed when the updates themselves are read.
  flipped[flipped.size() / 2] ^= 0x20;
  const std::string vv = R"({"1":1})";
  const std::string good = envelope(vv);
  // The rows break one layer after another: the magic, the 12-byte header, the declared length,
  // the JSON and the updates. The valid envelope is 12 + 7 = 19 bytes, so "short" ends one byte
  // before the header is complete, and "length past the end" still declares 7 bytes of vector but
  // carries 6.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"garbage", "this is not an envelope"},
           {"empty", ""},
           {"short", good.substr(0, 11)},
           {"length past the end", good.substr(0, good.size() - 1)},
           {"bad json", envelope("{nope}")},
           {"truncated updates", envelope(vv, updates.substr(0, updates.size() / 2))},
           {"damaged updates", envelope(vv, flipped)},
           {"random updates", envelope(vv, "\x01\x02\x03\x04\x05\x06")},
       }) {
    server.control("config", {{"sync", {{"mode", "raw"}, {"hex", hex(bytes)}}}});
    for (const char* command : {"sync_now", "pull_sync"}) {
      auto reply = bridge.command(command, "{}");
      EXPECT_EQ(reply.status, 400) << name << " " << command;
      // Checked after each command, not once at the end, so a failure names the answer that caused
      // it. An update stream that fails half way must not leave part of itself in the workspace
      // file, nor may the checkpoint advance.
      EXPECT_EQ(read_file(home.path() / "workspace.zuvo"), file) << name;
      EXPECT_EQ(read_file(home.path() / "sync-state.json"), state) << name;
    }
  }
  // 13 bytes are the full header and one byte of the vector, so the magic passes and the declared
  // length of 7 is what fails. The next case sends the 7 letters without the closing NUL, which
  // already fails as missing magic.
  server.control("config", {{"sync", {{"mode", "raw"}, {"hex", hex(good.substr(0, 13))}}}});
  EXPECT_EQ(bridge.command("sync_now", "{}").body,
            "invalid Kelmo sync envelope: invalid version-vector length");
  server.control("config", {{"sync", {{"mode", "raw"}, {"hex", hex("KELMOV2")}}}});
  EXPECT_EQ(bridge.command("pull_sync", "{}").body,
            "invalid Kelmo sync envelope: missing v2 magic");

  // A pull of a workspace the server does not know clears the checkpoint.
  server.control("config", {{"sync", {{"mode", "status"}, {"status", 404}}}});
  auto pull = bridge.command("pull_sync", "{}");
  ASSERT_EQ(pull.status, 200) << pull.body;
  // The pull succeeds with zero bytes counted in both directions, although a request was sent and
  // answered with 404.
  EXPECT_EQ(json::parse(pull.body), (json{{"received_bytes", 0}, {"sent_bytes", 0}}));
  EXPECT_EQ(read_file(home.path() / "sync-state.json"),
            "{\n  \"server_url\": null,\n  \"workspace_id\": null,\n  \"server_version\": null\n}");

  // A closed port is a transport failure.
  const std::string closed = server.url();
  server.kill();
  auto refused = bridge.command("sync_now", "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.rfind("error sending request for url (" + closed, 0), 0u) << refused.body;
}

TEST(SyncCommands, VerifySyncServerOutcomes) {
  SyncDouble server;
  TempDir home;
  BridgeProcess bridge(bridge_env(home));
  ASSERT_TRUE(bridge.wait_ready());
  auto verify = [&](const std::string& url, const std::string& password) {
    auto reply = bridge.command("verify_sync_server",
                                json{{"serverUrl", url}, {"syncToken", password}}.dump());
    // The command answers 200 even when verification fails; the verdict is in the body. EXPECT is
    // used because ASSERT needs a void function and this lambda returns a value.
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body);
  };
  // Builds the complete answer, so each comparison also fails on a missing or an extra field. The
  // URL and the version are json values because either can be null.
  auto outcome = [](bool ok, bool reachable, bool compatible, bool authenticated, json url,
                    json version, std::string message) {
    return json{{"ok", ok},
                {"reachable", reachable},
                {"compatible", compatible},
                {"authenticated", authenticated},
                {"normalized_url", url},
                {"server_version", version},
                {"expected_version", "0.3.4"},
                {"message", message}};
  };
  const std::string url = server.url();
  EXPECT_EQ(verify("ftp://x", "pw"), outcome(false, false, false, false, nullptr, nullptr,
                                             "Use an http or https URL with no spaces."));
  EXPECT_EQ(verify("http://a b", "pw"), outcome(false, false, false, false, nullptr, nullptr,
                                                "Use an http or https URL with no spaces."));
  EXPECT_EQ(verify("   ", "pw"),
            outcome(false, false, false, false, nullptr, nullptr, "Enter a sync server URL."));
  // With an empty password the answer says reachable although no request is made, as the empty
  // request list below confirms. The URL has passed its checks by then and is returned in
  // normalized form.
  EXPECT_EQ(verify(url, ""),
            outcome(false, true, false, false, url, nullptr, "Enter the sync password."));
  EXPECT_TRUE(server.requests().empty());
  // The first case that reaches the network. The trailing slash is gone from the normalized URL,
  // and the health check carries the password as a bearer token.
  EXPECT_EQ(verify(url + "/", "pw"),
            outcome(true, true, true, true, url, "0.3.4", "Sync server verified."));
  EXPECT_EQ(server.requests()[0]["path"], "/health");
  EXPECT_EQ(server.requests()[0]["headers"]["authorization"], "Bearer pw");
  EXPECT_EQ(verify(url, "wrong"),
            outcome(false, true, false, false, url, nullptr, "Sync password was rejected."));

  struct HealthCase {
    int status;
    std::string body;
    json expected;
  };
  // Except in the last row the server answers but is not accepted. In these rows `authenticated`
  // is true even for a 500, because only a rejected password clears it. "v0.3.4" is not a valid
  // semantic version, so it counts as incompatible but is still shown to the user. The last row
  // passes: 201 is a success status, 0.9.1 shares major 0 with 0.3.4, and the extra field is
  // ignored.
  for (const auto& c : std::vector<HealthCase>{
           {500, "boom",
            outcome(false, true, false, true, url, nullptr,
                    "Sync server health returned HTTP 500 Internal Server Error.")},
           {503, "",
            outcome(false, true, false, true, url, nullptr,
                    "Sync server health returned HTTP 503 Service Unavailable.")},
           {200, "not json",
            outcome(false, true, false, true, url, nullptr,
                    "Server responded, but did not report a compatible Kelmo version.")},
           {200, R"({"status":"ok"})",
            outcome(false, true, false, true, url, nullptr,
                    "Server responded, but did not report a compatible Kelmo version.")},
           {200, R"({"status":"degraded","version":"0.3.4"})",
            outcome(false, true, false, true, url, "0.3.4",
                    "Sync server reported status `degraded`.")},
           {200, R"({"status":"ok","version":"1.0.0"})",
            outcome(false, true, false, true, url, "1.0.0",
                    "Expected a Kelmo 0.3.4-compatible major version, but server reported a "
                    "different version.")},
           {200, R"({"status":"ok","version":"v0.3.4"})",
            outcome(false, true, false, true, url, "v0.3.4",
                    "Expected a Kelmo 0.3.4-compatible major version, but server reported a "
                    "different version.")},
           {201, R"({"status":"ok","version":"0.9.1","extra":1})",
            outcome(true, true, true, true, url, "0.9.1", "Sync server verified.")},
       }) {
    server.control("config", {{"health", {{"status", c.status}, {"body", c.body}}}});
    EXPECT_EQ(verify(url, "pw"), c.expected) << c.status << " " << c.body;
  }
  // Ill-formed UTF-8 around the object is replaced, not fatal.
  server.control("config", {{"health",
                             {{"status", 200},
                              {"raw_hex", hex(R"({"status":"ok","version":"0.3.4","x":")" +
                                              std::string("\xff\xfe") + "\"}")}}}});
  EXPECT_EQ(verify(url, "pw")["message"], "Sync server verified.");

  // The body is cut off after the response has begun, so the server counts as reachable and the
  // password as accepted; only reading the answer failed. Compare the killed server below, which
  // is not reachable at all.
  server.control("config", {{"health", {{"truncate", true}}}});
  auto cut = verify(url, "pw");
  EXPECT_EQ(cut["reachable"], true);
  EXPECT_EQ(cut["authenticated"], true);
  EXPECT_EQ(cut["message"].get<std::string>().rfind("Could not read sync server health: ", 0), 0u)
      << cut["message"];

  server.kill();
  auto unreachable = verify(url, "pw");
  EXPECT_EQ(unreachable["reachable"], false);
  EXPECT_EQ(unreachable["normalized_url"], url);
  EXPECT_EQ(unreachable["message"].get<std::string>().rfind("Could not reach sync server: ", 0),
            0u);
}

TEST(SyncListener, EventsStatesAndRemoteEdits) {
  SyncDouble server;
  TempDir home;
  TempDir other_home;
  BridgeProcess bridge(bridge_env(home));
  BridgeProcess other(bridge_env(other_home));
  ASSERT_TRUE(bridge.wait_ready());
  ASSERT_TRUE(other.wait_ready());

  // Not configured: null, and the host learns that sync is local.
  auto local = bridge.command("start_sync_events_listener", "{}");
  EXPECT_EQ(local.body, "null");
  auto state = json::parse(bridge.read_line().value_or("null"));
  EXPECT_EQ(state["name"], "kelmo-sync-connection-changed");
  EXPECT_EQ(state["payload"], (json{{"state", "local"}}));
  EXPECT_EQ(bridge.command("get_sync_events_subscription", "{}").body, "null");

  server.control("config", {{"sync", {{"mode", "relay"}}}});
  // The settings event of this call is left unread on purpose: it is the first entry in the order
  // checked below.
  configure(bridge, server.url());
  configure(other, server.url());
  auto subscription = json::parse(bridge.command("get_sync_events_subscription", "{}").body);
  // Only the start of the URL is compared, because the instance id after it belongs to this
  // bridge. The http scheme of the settings has become ws.
  EXPECT_EQ(subscription["url"].get<std::string>().rfind(
                "ws://127.0.0.1:" + std::to_string(server.port()) +
                    "/api/v2/workspaces/default/events?client_instance_id=",
                0),
            0u);
  EXPECT_EQ(subscription["protocols"], (json{"kelmo-v2", "kelmo-auth.cHc"}));
  auto started = bridge.command("start_sync_events_listener", "{}");
  EXPECT_EQ(json::parse(started.body), subscription);

  // Start-up sync, then on connecting: the state, the refresh message and the change.
  std::vector<json> seen;
  auto changes = events_named(bridge, "kelmo-sync-server-changed", 1, 10s, &seen);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["payload"], (json{{"data", R"({"type":"connected_refresh"})"}}));
  // Turns each event into "name:detail", where the detail is the connection state, the change
  // kind, or "data" for a server message. The expected list then shows that the start-up sync ends
  // before the connection is reported, and that the refresh message follows the connection.
  std::vector<std::string> order;
  for (const auto& e : seen) {
    order.push_back(e["name"].get<std::string>() + ":" +
                    (e["payload"].contains("state")  ? e["payload"]["state"].get<std::string>()
                     : e["payload"].contains("kind") ? e["payload"]["kind"].get<std::string>()
                                                     : "data"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"kelmo-workspace-changed:settings_updated",
                                             "kelmo-workspace-changed:workspace_synced",
                                             "kelmo-sync-connection-changed:connected",
                                             "kelmo-sync-server-changed:data"}));
  // The refresh is itself a sync, reported after the message that caused it. No window asked for
  // it, so the window id is null and the label marks the server as the source.
  auto synced = json::parse(bridge.read_line().value_or("null"));
  EXPECT_EQ(synced["payload"], (json{{"kind", "workspace_synced"},
                                     {"pageId", nullptr},
                                     {"sourceWindowId", nullptr},
                                     {"sourceWindowLabel", "__kelmo_sync_server__"}}));
  auto connects = server.control("ws/connects");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0][2], "kelmo-v2, kelmo-auth.cHc");

  // Starting again with the same settings keeps the connection.
  EXPECT_EQ(bridge.command("start_sync_events_listener", "{}").status, 200);

  // A remote edit: the other bridge pushes, the server tells the listener.
  ASSERT_EQ(other.command("create_page", R"({"title":"Remote page"})").status, 200);
  ASSERT_EQ(other.command("sync_now", "{}").status, 200);
  // The text goes to the host unchanged and is not parsed: any text message means that something
  // changed and starts a sync.
  server.control("ws/send", {{"text", "anything, not even JSON"}});
  changes = events_named(bridge, "kelmo-sync-server-changed", 1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["payload"]["data"], "anything, not even JSON");
  // The host hears of the message before the bridge has fetched the edit. Waiting for the
  // workspace event first keeps the title check from running too early.
  EXPECT_EQ(events_named(bridge, "kelmo-workspace-changed", 1).size(), 1u);
  EXPECT_TRUE(has_title(bridge, "Remote page"));

  // Pings get a pong with the same payload; binary messages are ignored.
  server.control("ws/ping", {{"payload", "are you there"}});
  server.control("ws/binary", {{"hex", "00ff"}});
  // Polls for up to 100 x 20 ms = 2 s. The binary message is sent after the ping and has no event
  // of its own to wait for; the connect count below shows that it did not cost the connection.
  for (int i = 0; i < 100 && server.control("ws/pongs").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.control("ws/pongs"), (json{"are you there"}));
  EXPECT_EQ(server.control("ws/connects").size(), 1u);

  // A new password replaces the listener: the old connection goes, a new one offers the new
  // protocols.
  configure(bridge, server.url(), "new pw");
  // The server has to accept the new password before the listener is started again, or the new
  // connection would be refused.
  server.control("config", {{"password", "new pw"}});
  EXPECT_EQ(bridge.command("start_sync_events_listener", "{}").status, 200);
  events_named(bridge, "kelmo-sync-server-changed", 1);
  connects = server.control("ws/connects");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1][2], "kelmo-v2, kelmo-auth.bmV3IHB3");
  // The old connection was closed when its listener was stopped.
  json open = server.control("ws/ping", {{"payload", "count"}});
  for (int i = 0; i < 100 && open["connections"] != 1; ++i) {
    std::this_thread::sleep_for(20ms);
    open = server.control("ws/ping", {{"payload", "count"}});
  }
  EXPECT_EQ(open["connections"], 1);
}

TEST(SyncListener, ThePasswordStaysOutOfTheLogAtEveryLevel) {
  const std::string password = "Sw0rdfish-Secret";
  const std::string encoded = "U3cwcmRmaXNoLVNlY3JldA";  // as the subprotocol carries it
  SyncDouble server;
  server.control("config", {{"password", password}});
  TempDir home;
  // Trace level makes the log as full as it gets, so the search below also covers messages that
  // are normally hidden.
  BridgeProcess bridge(bridge_env(home, {{"SPDLOG_LEVEL", "trace"}}));
  ASSERT_TRUE(bridge.wait_ready());
  configure(bridge, server.url(), password);
  EXPECT_EQ(bridge
                .command("verify_sync_server",
                         json{{"serverUrl", server.url()}, {"syncToken", password}}.dump())
                .status,
            200);
  EXPECT_EQ(bridge.command("sync_now", "{}").status, 200);
  EXPECT_EQ(bridge.command("pull_sync", "{}").status, 200);
  ASSERT_EQ(bridge.command("start_sync_events_listener", "{}").status, 200);
  ASSERT_EQ(events_named(bridge, "kelmo-sync-server-changed", 1).size(), 1u);
  // Changed on the server alone, so the bridge goes on using the old password and the run also
  // passes through the code that logs a refused request.
  server.control("config", {{"password", "changed"}});
  server.control("ws/send", {{"text", "x"}});  // the pull is now refused: a warning
  events_named(bridge, "kelmo-sync-connection-changed", 1);
  bridge.send_signal(SIGINT);
  // The log is read after the process has ended, so nothing written during shutdown is missed.
  ASSERT_EQ(bridge.wait_exit(), 0);
  const std::string log = bridge.stderr_text();
  // Guards the two absence checks: an empty log, or one at a lower level, would pass them without
  // proving anything.
  EXPECT_NE(log.find("bridge push sync sending"), std::string::npos);
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(encoded), std::string::npos);
}

TEST(SyncListener, StartupPushesEverythingToAServerThatDoesNotKnowTheWorkspace) {
  SyncDouble server;
  server.control("config", {{"sync", {{"mode", "fresh"}}}});
  TempDir home;
  BridgeProcess bridge(bridge_env(home));
  ASSERT_TRUE(bridge.wait_ready());
  configure(bridge, server.url());
  ASSERT_EQ(bridge.command("start_sync_events_listener", "{}").status, 200);
  ASSERT_EQ(events_named(bridge, "kelmo-sync-server-changed", 1).size(), 1u);
  auto requests = server.requests();
  // Requests with other methods are filtered out, so that the indexes below count sync exchanges
  // alone.
  std::vector<json> posts;
  for (const auto& r : requests) {
    if (r["method"] == "POST") posts.push_back(r);
  }
  ASSERT_GE(posts.size(), 3u);  // the pull, the full push, the refresh pull
  // The instance header tells the two kinds of exchange apart: a pull leaves it out and sends no
  // updates, a push has both. The empty pull first, then the full push, shows that the bridge asks
  // before it sends everything.
  EXPECT_TRUE(payload_of(posts[0]).empty());
  EXPECT_FALSE(posts[0]["headers"].contains("x-kelmo-client-instance-id"));
  EXPECT_FALSE(payload_of(posts[1]).empty());
  EXPECT_TRUE(posts[1]["headers"].contains("x-kelmo-client-instance-id"));
  auto state = json::parse(read_file(home.path() / "sync-state.json"));
  EXPECT_EQ(state["server_url"], server.url());
}

TEST(SyncListener, ReconnectsWithGrowingDelays) {
  SyncDouble server;
  TempDir home;
  BridgeProcess bridge(bridge_env(home));
  ASSERT_TRUE(bridge.wait_ready());
  configure(bridge, server.url());
  // Read before the server is killed, because the replacement further down must listen on the same
  // port for the listener to find it.
  const int port = server.port();
  server.kill();  // unreachable from the start

  ASSERT_EQ(bridge.command("start_sync_events_listener", "{}").status, 200);
  std::vector<std::chrono::steady_clock::time_point> attempts;
  // The failed start-up sync reports "not_connected"; then every attempt reports it twice, when
  // it fails and when its wait begins.
  auto start = std::chrono::steady_clock::now();
  while (attempts.size() < 8 && std::chrono::steady_clock::now() - start < 30s) {
    auto states = events_named(bridge, "kelmo-sync-connection-changed", 1, 20s);
    if (states.empty()) break;
    if (states[0]["payload"]["state"] == "not_connected") {
      // Records when the event was read. Each call above returns on its first match, so the
      // differences between entries measure the bridge's delays and not the test's own waiting.
      attempts.push_back(std::chrono::steady_clock::now());
    }
  }
  ASSERT_EQ(attempts.size(), 8u);
  auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  // Entry 0 is the failed start-up sync, 1 and 2 are the first attempt failing and its wait
  // beginning. The waits therefore lie between 2 and 3, 4 and 5, and 6 and 7: 1, 2 and 4 seconds,
  // 7 in all and well inside the 30-second limit.
  EXPECT_LT(seconds(attempts[0], attempts[2]), 0.9);  // no wait before the first attempt
  EXPECT_NEAR(seconds(attempts[2], attempts[3]), 1.0, 0.5);
  EXPECT_NEAR(seconds(attempts[4], attempts[5]), 2.0, 0.5);
  EXPECT_NEAR(seconds(attempts[6], attempts[7]), 4.0, 0.5);

  // The server comes back on the same port: the listener connects, and the delay starts over.
  SyncDouble::Options same_port;
  same_port.port = port;
  SyncDouble back(same_port);
  // If the doubling goes on, the wait now running is 8 seconds, so the limit of 15 leaves room for
  // it.
  auto connected = events_named(bridge, "kelmo-sync-server-changed", 1, 15s);
  ASSERT_EQ(connected.size(), 1u);
  back.control("ws/drop");
  auto drop_time = std::chrono::steady_clock::now();
  // Killed right after the drop, so that the next attempt fails and its timing can be seen. Had
  // the successful connection not reset the delay, the gap checked below would be longer than 1
  // second.
  back.kill();
  std::vector<std::chrono::steady_clock::time_point> after;
  while (after.size() < 3) {
    auto states = events_named(bridge, "kelmo-sync-connection-changed", 1, 10s);
    if (states.empty()) break;
    if (states[0]["payload"]["state"] == "not_connected") {
      after.push_back(std::chrono::steady_clock::now());
    }
  }
  ASSERT_EQ(after.size(), 3u);
  EXPECT_LT(seconds(drop_time, after[0]), 0.5);        // the wait step after the drop
  // The drop itself gives one report, as its wait begins; the attempt after it gives two, as in
  // the first part of the test.
  EXPECT_NEAR(seconds(after[0], after[1]), 1.0, 0.5);  // 1 s, then the attempt fails
  EXPECT_LT(seconds(after[1], after[2]), 0.5);         // and its wait step
}

TEST(SyncCommands, TlsWithATrustedCertificateOnly) {
  TempDir certs;
  TestCertificates made = make_test_certificates(certs.path());
  SyncDouble::Options tls;
  tls.cert = made.cert;
  tls.key = made.key;
  SyncDouble server(tls);
  TempDir home;
  // The certificate authority made for this test is handed to this one process through the
  // environment, so nothing on the machine has to be changed.
  BridgeProcess trusting(bridge_env(home, {{"SSL_CERT_FILE", made.ca.string()}}));
  ASSERT_TRUE(trusting.wait_ready());
  auto verified =
      json::parse(trusting
                      .command("verify_sync_server",
                               json{{"serverUrl", server.url()}, {"syncToken", "pw"}}.dump())
                      .body);
  EXPECT_EQ(verified["message"], "Sync server verified.");
  configure(trusting, server.url());
  EXPECT_EQ(trusting.command("sync_now", "{}").status, 200);
  auto subscription = json::parse(trusting.command("start_sync_events_listener", "{}").body);
  // An https server URL turns into wss for the event connection, and the event below shows that
  // the connection accepts the same authority.
  EXPECT_EQ(subscription["url"].get<std::string>().rfind("wss://127.0.0.1:", 0), 0u);
  EXPECT_EQ(events_named(trusting, "kelmo-sync-server-changed", 1).size(), 1u);

  // Without the test authority the certificate is refused.
  TempDir other_home;
  // Both variables point at paths that do not exist, so the process finds no certificate
  // authorities at all, whatever the machine has installed.
  BridgeProcess wary(bridge_env(
      other_home, {{"SSL_CERT_FILE", "/nonexistent/ca.pem"}, {"SSL_CERT_DIR", "/nonexistent"}}));
  ASSERT_TRUE(wary.wait_ready());
  auto refused =
      json::parse(wary.command("verify_sync_server",
                               json{{"serverUrl", server.url()}, {"syncToken", "pw"}}.dump())
                      .body);
  EXPECT_EQ(refused["reachable"], false);
  // The refusal counts as unreachable, since no HTTP answer was ever received, but the message has
  // to name the certificate so that the user can tell it from a dead server.
  EXPECT_NE(refused["message"].get<std::string>().find("certificate"), std::string::npos)
      << refused["message"];
  configure(wary, server.url());
  EXPECT_EQ(wary.command("sync_now", "{}").status, 400);
}

TEST(SyncCommands, AHungServerBlocksOnlySyncAndNotShutdown) {
  SyncDouble server;
  server.control("config", {{"sync", {{"mode", "hang"}}}});
  TempDir home;
  BridgeProcess bridge(bridge_env(home));
  ASSERT_TRUE(bridge.wait_ready());
  configure(bridge, server.url());

  // The sync runs in its own thread because the command does not return while the server hangs.
  std::thread hung([&] { bridge.command("sync_now", "{}"); });
  // Waits up to 200 x 10 ms = 2 s for the request to reach the server, so that the commands below
  // really run while a sync is pending.
  for (int i = 0; i < 200 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests().size(), 1u);
  // Everything but sync goes on.
  EXPECT_EQ(bridge.command("get_workspace", "{}").status, 200);
  EXPECT_EQ(bridge.command("create_page", R"({"title":"While waiting"})").status, 200);

  auto asked = std::chrono::steady_clock::now();
  bridge.send_signal(SIGINT);
  EXPECT_EQ(bridge.wait_exit(5s), 0);
  // The 5 seconds above only keep a stuck process from blocking the test; the actual rule is that
  // shutdown takes under 3 seconds despite the open request.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  // The pending command comes back once the bridge is gone. The thread has to be joined before its
  // object is destroyed, or the program would be terminated.
  hung.join();

  // The listener's start-up exchange hangs and a command waits behind it; closing standard input
  // still stops the bridge at once.
  TempDir other_home;
  BridgeProcess listening(bridge_env(other_home, {{"KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE", "1"}}));
  ASSERT_TRUE(listening.wait_ready());
  configure(listening, server.url());
  // Empties the list of recorded requests, so that the loop below waits for the listener's request
  // and not for the one left from the first half.
  server.control("clear");
  ASSERT_EQ(listening.command("start_sync_events_listener", "{}").status, 200);
  for (int i = 0; i < 200 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::thread queued([&] { listening.command("pull_sync", "{}"); });
  // Gives the pull time to arrive at the bridge and queue up behind the hanging exchange; nothing
  // visible from outside marks that moment.
  std::this_thread::sleep_for(200ms);
  asked = std::chrono::steady_clock::now();
  listening.close_stdin();
  EXPECT_EQ(listening.wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  queued.join();
}

TEST(SyncListener, AHandshakeThatNeverEndsDoesNotHoldTheShutdown) {
  // A server that accepts connections and never says a word.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel chooses one, and the address is read
  // back to build the URL. accept is never called: the kernel completes the TCP connection from
  // the backlog, and the client then waits for bytes that never come.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  TempDir home;
  BridgeProcess bridge(bridge_env(home));
  ASSERT_TRUE(bridge.wait_ready());
  configure(bridge, url);
  ASSERT_EQ(bridge.command("start_sync_events_listener", "{}").status, 200);
  // Time for the listener to connect and get stuck waiting for an answer. The workspace command
  // after it shows that ordinary commands are still served in that state.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bridge.command("get_workspace", "{}").status, 200);
  auto asked = std::chrono::steady_clock::now();
  bridge.send_signal(SIGINT);
  EXPECT_EQ(bridge.wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  ::close(silent);
}

TEST(SyncCommands, TwoBridgesConvergeThroughARelay) {
  SyncDouble server;
  server.control("config", {{"sync", {{"mode", "relay"}}}});
  TempDir home_a;
  TempDir home_b;
  BridgeProcess a(bridge_env(home_a));
  BridgeProcess b(bridge_env(home_b));
  ASSERT_TRUE(a.wait_ready());
  ASSERT_TRUE(b.wait_ready());
  configure(a, server.url());
  configure(b, server.url());

  // Both start from one shared page.
  auto created = json::parse(a.command("create_page", R"({"title":"Shared"})").body);
  const std::string page = created["current_page"]["id"];
  ASSERT_EQ(a.command("sync_now", "{}").status, 200);
  ASSERT_EQ(b.command("sync_now", "{}").status, 200);
  ASSERT_EQ(b.command("sync_now", "{}").status, 200);
  auto view_b = json::parse(b.command("get_workspace", json{{"pageId", page}}.dump()).body);
  ASSERT_EQ(view_b["current_page"]["id"], page);
  // Block 0 is the title; block 1 is the empty paragraph a new page starts with. Both bridges know
  // its id after the syncs above, so both can edit it below.
  const std::string block = view_b["current_page"]["blocks"][1]["id"];

  // Concurrent edits: different blocks, and the same block's text.
  auto edit = [&](BridgeProcess& bridge, const std::string& mutations) {
    auto reply = bridge.command(
        "update_page", json{{"pageId", page}, {"mutations", json::parse(mutations)}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
  };
  // No sync runs between these four edits, so neither bridge knows of the other's changes. The
  // inserts use the same index with different ids, and the updates write different text into one
  // shared block.
  edit(
      a,
      R"([{"type":"insert_block","index":2,"block":{"id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","kind":"paragraph","text":"from a"}}])");
  edit(
      b,
      R"([{"type":"insert_block","index":2,"block":{"id":"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb","kind":"paragraph","text":"from b"}}])");
  edit(a, json::array({{{"type", "update_block"},
                        {"block", {{"id", block}, {"kind", "paragraph"}, {"text", "A wrote"}}}}})
              .dump());
  edit(b, json::array({{{"type", "update_block"},
                        {"block", {{"id", block}, {"kind", "paragraph"}, {"text", "B wrote"}}}}})
              .dump());
  // In the first round A pushes before B has sent anything, so A needs the second round to receive
  // B's edits. The last pull brings A whatever B's final sync added.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(a.command("sync_now", "{}").status, 200);
    ASSERT_EQ(b.command("sync_now", "{}").status, 200);
  }
  ASSERT_EQ(a.command("pull_sync", "{}").status, 200);
  auto view = [&](BridgeProcess& bridge) {
    auto v = json::parse(bridge.command("get_workspace", json{{"pageId", page}}.dump()).body);
    v.erase("recent_pages");  // recency is each process's own
    return v;
  };
  // The whole views are compared, so the two inserts must also end up in the same order and the
  // shared block must hold the same text on both sides. Which of the two texts it holds is not
  // fixed here; only the inserted blocks are required to survive, both of them.
  EXPECT_EQ(view(a), view(b));
  const std::string text = view(a)["current_page"].dump();
  for (const char* expected : {"from a", "from b"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace kelmo::bridge::testing
