// The bridge executable driven as the desktop host drives it. Each test starts one process and
// runs a group of related cases against it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "bridge_process.h"

namespace kelmo::bridge::testing {
namespace {

using nlohmann::json;

constexpr const char* kToken = "s3cret-token";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

json next_event(BridgeProcess& bridge) {
  auto line = bridge.read_line(std::chrono::seconds(5));
  if (!line) return nullptr;
  return json::parse(*line, nullptr, false);
}

TEST(BridgeProcess, AuthorizationRoutingAndBodyRulesWithToken) {
  TempDir home;
  BridgeProcess bridge({{"KELMO_HOME", home.path()},
                        {"KELMO_BRIDGE_BIND", "127.0.0.1:0"},
                        {"KELMO_BRIDGE_TOKEN", std::string("  ") + kToken + "\t"},
                        {"NO_COLOR", "1"}});
  ASSERT_TRUE(bridge.wait_ready()) << bridge.stderr_text();
  EXPECT_EQ(bridge.url().rfind("http://127.0.0.1:", 0), 0u);

  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";

  // Health needs the token like every route.
  auto health = bridge.request("GET", "/health");
  EXPECT_EQ(health.status, 401);
  EXPECT_EQ(health.body, "bridge authentication failed");
  health = bridge.request("GET", "/health", bearer);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.3.4"})");
  EXPECT_EQ(health.header("content-type"), "application/json");

  struct AuthCase {
    std::string header;
    int status;
  };
  for (const auto& [header, status] : std::vector<AuthCase>{
           {bearer, 200},
           {std::string("Authorization: bearer ") + kToken + "\r\n", 401},
           // (A trailing blank is removed by HTTP parsing itself; the unit tests cover it.)
           {std::string("Authorization: Bearer  ") + kToken + "\r\n", 401},
           {std::string("Authorization: Bearer ") + kToken + "x\r\n", 401},
           {"Authorization: Bearer s3cret-toke\r\n", 401},
           {std::string("Authorization: Basic ") + kToken + "\r\n", 401},
       }) {
    EXPECT_EQ(bridge.command("get_settings", "{}", header).status, status) << header;
  }

  // The body is judged before the token; an unknown command only after it.
  struct OrderCase {
    std::string name;
    std::string headers;
    std::string body;
    int status;
  };
  std::string too_big(2 * 1024 * 1024 + 1, ' ');
  std::string just_fits = "[" + std::string(2 * 1024 * 1024 - 2, ' ') + "]";
  for (const auto& c : std::vector<OrderCase>{
           {"get_settings", "Content-Type: text/plain\r\n", "{}", 415},
           {"get_settings", "", "{}", 415},
           {"get_settings", "Content-Type: application/json\r\n", too_big, 413},
           {"get_settings", "Content-Type: application/json\r\n", "{not json", 400},
           {"get_settings", "Content-Type: application/json\r\n", "{}", 401},
           {"no_such_command", "Content-Type: application/json\r\n", "{}", 401},
           {"no_such_command", "Content-Type: application/json\r\n" + bearer, "{}", 404},
           {"Get_Settings", "Content-Type: application/json\r\n" + bearer, "{}", 404},
           {"get_settings", "Content-Type: application/vnd.kelmo+json\r\n" + bearer, "{}", 200},
           {"get_settings", "Content-Type: application/json; charset=utf-8\r\n" + bearer, "[]",
            200},
           {"get_settings", "Content-Type: application/json\r\n" + bearer, just_fits, 200},
       }) {
    auto reply = bridge.request("POST", "/api/commands/" + c.name, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << " " << c.headers << " " << c.body.size();
  }
  auto unknown = bridge.command("no_such_command", "{}", bearer);
  EXPECT_EQ(unknown.body, "unknown backend command");
  EXPECT_EQ(unknown.header("content-type"), "text/plain; charset=utf-8");

  // Routes: the dev path is the same handler; other paths 404, other methods 405.
  auto dev = bridge.request("POST", "/api/dev/commands/get_settings",
                            "Content-Type: application/json\r\n" + bearer, "{}");
  EXPECT_EQ(dev.status, 200);
  EXPECT_EQ(dev.body, "{}");
  EXPECT_EQ(bridge.request("GET", "/nope", bearer).status, 404);
  EXPECT_EQ(bridge.request("GET", "/nope", bearer).body, "");
  EXPECT_EQ(bridge.request("GET", "/api/commands/get_settings/extra", bearer).status, 404);
  EXPECT_EQ(bridge.request("GET", "/api/commands/get_settings", bearer).status, 405);
  EXPECT_EQ(bridge.request("POST", "/health", bearer).status, 405);
  // Percent-encoded command names are decoded before lookup.
  EXPECT_EQ(bridge.request("POST", "/api/commands/get%5Fsettings",
                           "Content-Type: application/json\r\n" + bearer, "{}")
                .status,
            200);

  // Cross-origin: allowed origins are echoed, others get no allow-origin header but the
  // request still runs; preflights are answered without a token.
  struct OriginCase {
    std::string origin;
    bool allowed;
  };
  for (const auto& [origin, allowed] : std::vector<OriginCase>{
           {"http://localhost:5173", true},
           {"http://[::1]:8080", true},
           {"https://127.1.2.3", true},
           {"http://example.com", false},
           {"file://", false},
           {"null", false},
       }) {
    auto reply = bridge.request("GET", "/health", "Origin: " + origin + "\r\n" + bearer);
    EXPECT_EQ(reply.status, 200) << origin;
    EXPECT_EQ(reply.header("access-control-allow-origin").has_value(), allowed) << origin;
    if (allowed) {
      EXPECT_EQ(reply.header("access-control-allow-origin"), origin);
    }
  }
  auto preflight = bridge.request(
      "OPTIONS", "/api/commands/get_settings",
      "Origin: http://localhost:5173\r\nAccess-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: authorization,content-type\r\n");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_NE(preflight.header("access-control-allow-methods").value_or("").find("POST"),
            std::string::npos);
  EXPECT_NE(preflight.header("access-control-allow-headers").value_or("").find("x-kelmo-window-id"),
            std::string::npos);
  EXPECT_FALSE(preflight.header("access-control-allow-credentials").has_value());

  // The token never reaches the logs.
  bridge.send_signal(SIGINT);
  ASSERT_EQ(bridge.wait_exit(), 0);
  std::string log = bridge.stderr_text();
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_NE(log.find("kelmo bridge listening"), std::string::npos);
  EXPECT_NE(log.find("authenticated=true"), std::string::npos);
}

TEST(BridgeProcess, SettingsRoundTripEventsAndStdinClose) {
  TempDir home;
  BridgeProcess bridge({{"KELMO_HOME", home.path()},
                        {"KELMO_DEV_BRIDGE_BIND", "[::1]:0"},
                        {"KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE", "Yes"},
                        {"NO_COLOR", "1"}});
  ASSERT_TRUE(bridge.wait_ready()) << bridge.stderr_text();
  EXPECT_EQ(bridge.url().rfind("http://[::1]:", 0), 0u) << bridge.url();
  EXPECT_EQ(bridge.url().find(":0", bridge.url().size() - 2), std::string::npos);

  // Nothing is stored yet; without a token no header is needed.
  auto initial = bridge.command("get_settings", "{}");
  EXPECT_EQ(initial.status, 200);
  EXPECT_EQ(initial.body, "{}");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "settings.json"));

  // Saved normalised, answered with sorted keys, stored in the file's fixed layout.
  auto saved = bridge.command(
      "update_settings",
      R"({"settings":{"server_url":"  https://sync.example.com// ","sync_token":" pw ","last_viewed_page_id":"  p1 "},"extra":1})",
      "X-Kelmo-Window-Id: 7\r\n");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body,
            R"({"last_viewed_page_id":"p1","server_url":"https://sync.example.com","sync_token":" pw "})");
  EXPECT_EQ(read_file(home.path() / "settings.json"),
            "{\n  \"server_url\": \"https://sync.example.com\",\n  \"sync_token\": \" pw \",\n"
            "  \"last_viewed_page_id\": \"p1\"\n}");
  EXPECT_EQ(bridge.read_line(std::chrono::seconds(5)).value_or(""),
            R"({"type":"event","name":"kelmo-workspace-changed","payload":{"kind":"settings_updated","pageId":null,"sourceWindowId":7,"sourceWindowLabel":"electron-7"}})");

  // Window ids that do not parse leave the change without a source window.
  for (std::string header : {"+8", "-7", "7a", "4294967296", "7 7"}) {
    auto reply = bridge.command("update_settings", R"({"settings":{}})",
                                "X-Kelmo-Window-Id: " + header + "\r\n");
    ASSERT_EQ(reply.status, 200);
    json payload = next_event(bridge)["payload"];
    if (header == "+8") {
      EXPECT_EQ(payload["sourceWindowId"], 8);
      EXPECT_EQ(payload["sourceWindowLabel"], "electron-8");
    } else {
      EXPECT_TRUE(payload["sourceWindowId"].is_null()) << header;
      EXPECT_EQ(payload["sourceWindowLabel"], "__kelmo_bridge__") << header;
    }
  }
  // Clearing everything writes "{}" exactly.
  EXPECT_EQ(read_file(home.path() / "settings.json"), "{}");

  // The last viewed page is stored without an event; invalid URLs are a 400 with the core's text
  // and change nothing.
  auto viewed = bridge.command("update_last_viewed_page", R"(["  page-2  "])");
  EXPECT_EQ(viewed.status, 200);
  // An id that names no page is stored as absent.
  EXPECT_EQ(viewed.body, "{}");
  auto invalid = bridge.command("update_settings", R"({"settings":{"server_url":"ftp://x"}})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, "sync server URL must be an http or https URL with no whitespace");
  EXPECT_EQ(read_file(home.path() / "settings.json"), "{}");

  // Payload decoding errors are 400 before anything runs.
  struct DecodeCase {
    std::string name;
    std::string body;
    std::string message_part;
  };
  for (const auto& c : std::vector<DecodeCase>{
           {"read_note", "{}", "pageId"},
           {"update_settings", "{}", "settings"},
           {"update_settings", R"({"settings":{"server_url":5}})", "string"},
           {"get_settings", "[1]", "length"},
           {"get_settings", "\"x\"", "invalid type"},
       }) {
    auto reply = bridge.command(c.name, c.body);
    EXPECT_EQ(reply.status, 400) << c.name << " " << c.body;
    EXPECT_NE(reply.body.find(c.message_part), std::string::npos) << reply.body;
  }

  // Data on standard input does not stop the bridge; its end does, in order.
  bridge.write_stdin("hello\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(bridge.command("get_settings", "{}").status, 200);
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait_exit(), 0);
  // No event was emitted by the failed or event-less commands.
  EXPECT_EQ(bridge.read_line(std::chrono::milliseconds(200)), std::nullopt);
}

// Process lists and pkill know the bridge by its executable's name.
TEST(BridgeProcess, KeepsItsProcessName) {
  TempDir home;
  BridgeProcess bridge({{"KELMO_HOME", home.path()},
                        {"KELMO_DEV_BRIDGE_BIND", "127.0.0.1:0"},
                        {"KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE", "1"},
                        {"NO_COLOR", "1"}});
  ASSERT_TRUE(bridge.wait_ready()) << bridge.stderr_text();
  EXPECT_EQ(read_file("/proc/" + std::to_string(bridge.pid()) + "/comm"), "kelmo-bridge\n");
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait_exit(), 0);
}

TEST(BridgeProcess, GracefulShutdownFinishesRequestInProgress) {
  TempDir home;
  BridgeProcess bridge({{"KELMO_HOME", home.path()},
                        {"KELMO_BRIDGE_BIND", "127.0.0.1:0"},
                        // Not exactly an enabling value: closing stdin must not stop it.
                        {"KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE", " 1"}});
  ASSERT_TRUE(bridge.wait_ready());
  bridge.close_stdin();

  // An idle keep-alive connection must not hold the shutdown back.
  int idle = bridge.connect_raw();
  ASSERT_GE(idle, 0);
  // A request whose body is still arriving when the signal comes.
  int busy = bridge.connect_raw();
  ASSERT_GE(busy, 0);
  std::string head =
      "POST /api/commands/update_last_viewed_page HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nX-Kelmo-Window-Id: 3\r\nContent-Length: 15\r\n\r\n";
  std::string body = R"({"pageId":"p9"})";
  ASSERT_EQ(body.size(), 15u);
  ASSERT_GT(::send(busy, (head + body.substr(0, 5)).data(), head.size() + 5, MSG_NOSIGNAL), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(bridge.running());

  bridge.send_signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_GT(::send(busy, body.data() + 5, body.size() - 5, MSG_NOSIGNAL), 0);
  auto reply = read_reply(busy);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{}");  // "p9" names no page
  EXPECT_EQ(bridge.wait_exit(), 0);
  char byte;
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);  // closed by the bridge
  ::close(idle);
  ::close(busy);
}

// A page on another site must not read the bridge's answers: look-alike origins get no
// allow-origin header, and a request for another host name (a domain pointed at 127.0.0.1) is
// refused before its body is read, on an IPv4 and an IPv6 loopback bind alike.
TEST(BridgeProcess, LookAlikeOriginsAndForeignHostsAreRefused) {
  for (const char* bind : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(bind);
    TempDir home;
    BridgeProcess bridge({{"KELMO_HOME", home.path()}, {"KELMO_BRIDGE_BIND", bind}});
    ASSERT_TRUE(bridge.wait_ready()) << bridge.stderr_text();

    for (const char* origin :
         {"http://127.0.0.1.evil.test", "http://[::1].evil.test", "http://localhost.evil.test",
          "http://127.0.0.1@evil.test", "http://127.0.0.1%2eevil.test", "http://localhost.",
          "http://[localhost]", "ws://127.0.0.1"}) {
      auto reply = bridge.request("GET", "/health", std::string("Origin: ") + origin + "\r\n");
      EXPECT_EQ(reply.status, 200) << origin;
      EXPECT_FALSE(reply.header("access-control-allow-origin").has_value()) << origin;
      auto command =
          bridge.command("get_settings", "{}", std::string("Origin: ") + origin + "\r\n");
      EXPECT_EQ(command.status, 200) << origin;
      EXPECT_FALSE(command.header("access-control-allow-origin").has_value()) << origin;
    }

    const std::string port = bridge.host_header().substr(bridge.host_header().rfind(':'));
    struct HostCase {
      std::string host_lines;  // complete header lines, or none
      int status;
    };
    for (const auto& [host_lines, status] : std::vector<HostCase>{
             {"Host: " + bridge.host_header() + "\r\n", 200},
             {"Host: 127.0.0.1" + port + "\r\n", 200},
             {"Host: localhost" + port + "\r\n", 200},
             {"Host: LOCALHOST\r\n", 200},
             {"Host: [::1]" + port + "\r\n", 200},
             {"Host: 127.0.0.2:1\r\n", 200},
             {"Host: evil.test" + port + "\r\n", 421},
             {"Host: evil.test\r\n", 421},
             {"Host: 127.0.0.1.evil.test" + port + "\r\n", 421},
             {"Host: localhost." + port + "\r\n", 421},
             {"Host: ::1\r\n", 421},
             {"Host: \r\n", 421},
             {"", 421},
             {"Host: localhost\r\nHost: evil.test\r\n", 421},
         }) {
      // The body is never read for a refused host: a preflight, a command and a command whose
      // body is announced and never sent all answer at once.
      auto health =
          bridge.raw_request("GET /health HTTP/1.1\r\n" + host_lines + "Connection: close\r\n\r\n");
      EXPECT_EQ(health.status, status) << host_lines;
      auto settings = bridge.raw_request(
          "POST /api/commands/get_settings HTTP/1.1\r\n" + host_lines +
          "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
      EXPECT_EQ(settings.status, status) << host_lines;
      if (status == 421) {
        EXPECT_EQ(settings.body, "request host is not allowed");
        EXPECT_EQ(settings.header("content-type"), "text/plain; charset=utf-8");
        auto unsent =
            bridge.raw_request("POST /api/commands/get_settings HTTP/1.1\r\n" + host_lines +
                               "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
        EXPECT_EQ(unsent.status, 421) << host_lines;
        auto preflight =
            bridge.raw_request("OPTIONS /api/commands/get_settings HTTP/1.1\r\n" + host_lines +
                               "Origin: http://localhost\r\nAccess-Control-Request-Method: POST\r\n"
                               "Connection: close\r\n\r\n");
        EXPECT_EQ(preflight.status, 421) << host_lines;
      }
    }
  }

  // Outside loopback the bridge needs a token, and names are its users' business.
  TempDir home;
  BridgeProcess open({{"KELMO_HOME", home.path()},
                      {"KELMO_BRIDGE_BIND", "0.0.0.0:0"},
                      {"KELMO_BRIDGE_TOKEN", kToken}});
  ASSERT_TRUE(open.wait_ready()) << open.stderr_text();
  auto reply = open.raw_request(std::string("GET /health HTTP/1.1\r\nHost: notes.example\r\n"
                                            "Authorization: Bearer ") +
                                kToken + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
}

TEST(BridgeProcess, StartupFailuresExitWithStatusOneAndMessage) {
  TempDir home;
  TempDir broken_home;
  {
    std::ofstream(broken_home.path() / "settings.json") << "   ";
  }
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
    std::string concerning;  // the line that names what the failure is about
  };
  std::vector<Case> cases{
      {{{"KELMO_BRIDGE_BIND", "0.0.0.0:4000"}},
       "KELMO_BRIDGE_TOKEN is required when binding outside loopback",
       "address 0.0.0.0:4000"},
      {{{"KELMO_BRIDGE_BIND", "0.0.0.0:4000"}, {"KELMO_BRIDGE_TOKEN", "   "}},
       "KELMO_BRIDGE_TOKEN is required when binding outside loopback",
       "address 0.0.0.0:4000"},
      {{{"KELMO_BRIDGE_BIND", "[::ffff:127.0.0.1]:0"}},
       "KELMO_BRIDGE_TOKEN is required when binding outside loopback",
       "address [::ffff:127.0.0.1]:0"},
      {{{"KELMO_BRIDGE_BIND", "localhost:3999"}},
       "KELMO_BRIDGE_BIND must be a socket address",
       "KELMO_BRIDGE_BIND=localhost:3999"},
      {{{"KELMO_BRIDGE_BIND", " 127.0.0.1:0"}},
       "KELMO_BRIDGE_BIND must be a socket address",
       "KELMO_BRIDGE_BIND= 127.0.0.1:0"},
      {{{"KELMO_DEV_BRIDGE_BIND", "nonsense"}},
       "KELMO_BRIDGE_BIND must be a socket address",
       "KELMO_DEV_BRIDGE_BIND=nonsense"},
      {{{"KELMO_BRIDGE_BIND", "127.0.0.1:0"}, {"KELMO_HOME", broken_home.path()}},
       "Error: ",
       "data directory " + broken_home.path().string()},
  };
  for (auto& c : cases) {
    if (!c.env.count("KELMO_HOME")) c.env["KELMO_HOME"] = home.path();
    BridgeProcess bridge(c.env);
    ASSERT_EQ(bridge.wait_exit(), 1) << c.message;
    std::string err = bridge.stderr_text();
    EXPECT_NE(err.find("Error: " + (c.message == "Error: " ? "" : c.message)), std::string::npos)
        << err;
    // The first line stays what it was; the line naming what it concerns comes last.
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_NE(err.find("\nConcerning: " + c.concerning + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("\x1b["), std::string::npos) << "no colours into a pipe";
    EXPECT_EQ(bridge.read_line(std::chrono::milliseconds(100)), std::nullopt) << c.message;
  }
}

TEST(BridgeProcess, BindAddressRulesWithTokenAndDevFallback) {
  TempDir home;
  // With a token a non-loopback address is allowed; the dev variable is ignored when the main
  // one is set.
  BridgeProcess bridge({{"KELMO_HOME", home.path()},
                        {"KELMO_BRIDGE_BIND", "0.0.0.0:0"},
                        {"KELMO_DEV_BRIDGE_BIND", "not an address"},
                        {"KELMO_BRIDGE_TOKEN", kToken}});
  ASSERT_TRUE(bridge.wait_ready()) << bridge.stderr_text();
  EXPECT_EQ(bridge.url().rfind("http://0.0.0.0:", 0), 0u);

  // A port already taken fails with the operating system's error.
  std::string port = bridge.url().substr(bridge.url().rfind(':') + 1);
  BridgeProcess second({{"KELMO_HOME", home.path()},
                        {"KELMO_BRIDGE_BIND", "0.0.0.0:" + port},
                        {"KELMO_BRIDGE_TOKEN", kToken}});
  ASSERT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find("Error: Address already in use"), std::string::npos)
      << second.stderr_text();
  EXPECT_NE(second.stderr_text().find("Concerning: address 0.0.0.0:" + port), std::string::npos)
      << second.stderr_text();

  bridge.send_signal(SIGINT);
  EXPECT_EQ(bridge.wait_exit(), 0);
}

}  // namespace
}  // namespace kelmo::bridge::testing
