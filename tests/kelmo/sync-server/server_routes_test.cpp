// The real server process on its own: start-up failures, --help and --version, every route's
// statuses for wrong passwords, methods, hostile workspace ids and bad bodies, and a log that
// never shows the password.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kelmo/core/base64url.h"
#include "server_process.h"
#include "temp_dir.h"

namespace kelmo::sync_server::testing {
namespace {

using test_support::SyncClient;
using test_support::TempDir;

// The slash is not allowed in a WebSocket subprotocol name, so this password could not be offered
// there as it stands; auth_protocol encodes it.
constexpr const char* kPassword = "s3cret-Pa55/word+";

// Unpadded base64url uses only letters, digits, '-' and '_', all of them legal in a subprotocol
// name.
std::string auth_protocol(const std::string& password) {
  return "kelmo-auth." +
         base64url_nopad({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
}

// The line ends in CRLF because http_request joins headers to its own without adding separators.
std::string bearer(const std::string& password = kPassword) {
  return "authorization: Bearer " + password + "\r\n";
}

// emplace leaves existing keys alone, so whatever a test passes in extra overrides these defaults.
// Port 0 lets the system choose a free port, which the test learns from wait_ready.
std::map<std::string, std::string> server_env(const TempDir& dir,
                                              std::map<std::string, std::string> extra = {}) {
  extra.emplace("KELMO_SYNC_BIND", "127.0.0.1:0");
  extra.emplace("KELMO_SYNC_DATA_DIR", (dir / "data").string());
  extra.emplace("KELMO_SYNC_PASSWORD", kPassword);
  return extra;
}

// Each case is an environment that must make the server exit with 1 and name the culprit on
// standard error. The last part checks the same for a data directory that is already in use.
TEST(SyncServerStartup, FailuresEndWithOneLineNamingWhatIsWrong) {
  TempDir dir;
  std::ofstream(dir / "a-file") << "not a folder";
  // says is a piece of text that has to occur somewhere in the error output, usually the name of
  // the variable or path at fault.
  struct Case {
    std::map<std::string, std::string> env;
    std::string says;
  };
  const std::string data = (dir / "data").string();
  const std::vector<Case> cases = {
      {{{"KELMO_SYNC_DATA_DIR", data}}, "KELMO_SYNC_PASSWORD"},
      {{{"KELMO_SYNC_PASSWORD", "x"}, {"KELMO_SYNC_PASSWORD_FILE", "/nope"}}, "only one"},
      {{{"KELMO_SYNC_PASSWORD_FILE", (dir / "missing").string()}}, (dir / "missing").string()},
      {{{"KELMO_SYNC_PASSWORD", "x"}, {"KELMO_SYNC_BIND", "localhost:80"}}, "KELMO_SYNC_BIND"},
      {{{"KELMO_SYNC_PASSWORD", "x"}, {"KELMO_SYNC_BIND", "127.0.0.1:70000"}}, "KELMO_SYNC_BIND"},
      {{{"KELMO_SYNC_PASSWORD", "x"}, {"KELMO_SYNC_BIND", "0.0.0.0:0"}}, "KELMO_SYNC_TLS_CERT"},
      {{{"KELMO_SYNC_PASSWORD", "x"}, {"KELMO_SYNC_MAX_BODY", "lots"}}, "KELMO_SYNC_MAX_BODY"},
      {{{"KELMO_SYNC_PASSWORD", "x"}, {"KELMO_SYNC_TLS_CERT", "/c.pem"}}, "KELMO_SYNC_TLS_KEY"},
      {{{"KELMO_SYNC_PASSWORD", "x"},
        {"KELMO_SYNC_TLS_CERT", (dir / "nope.pem").string()},
        {"KELMO_SYNC_TLS_KEY", (dir / "nope.key").string()}},
       "nope.pem"},
      {{{"KELMO_SYNC_PASSWORD", "x"}, {"KELMO_SYNC_DATA_DIR", (dir / "a-file").string()}},
       (dir / "a-file").string()},
      {{{"KELMO_SYNC_PASSWORD", "x"}, {"KELMO_SYNC_DATABASE_URL", "host=/nonexistent dbname=x"}},
       "KELMO_SYNC_DATABASE_URL"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // These fill in only what the case left out; a faulty bind address or data directory from the
    // case stays in force.
    env.emplace("KELMO_SYNC_BIND", "127.0.0.1:0");
    env.emplace("KELMO_SYNC_DATA_DIR", data);
    ServerProcess server(env);
    EXPECT_EQ(server.wait_exit(), 1) << c.says;
    // Read after the exit, when nothing more can be added to the text.
    const std::string err = server.stderr_text();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    // The first and last occurrence coincide only if the prefix appears no more than once, which
    // rules out a chain of error lines.
    EXPECT_EQ(err.find("Error: "), err.rfind("Error: ")) << err;
    EXPECT_FALSE(server.read_line(std::chrono::milliseconds(10))) << c.says;
  }

  // Another server holds the data directory.
  ServerProcess first(server_env(dir));
  // The first server has to be ready before the second starts, or it would be open which of them
  // gets the directory. Both ask for port 0, so they cannot clash over an address.
  ASSERT_TRUE(first.wait_ready());
  ServerProcess second(server_env(dir));
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find(data), std::string::npos);
}

// The first three servers get no KELMO_SYNC settings at all, so --help, --version and an unknown
// option have to be dealt with without a password. The last one reads its password from a file.
TEST(SyncServerStartup, HelpVersionAndThePasswordFile) {
  TempDir dir;
  ServerProcess help({}, {"--help"});
  EXPECT_EQ(help.wait_exit(), 0);
  // Output written before the exit stays in the pipe and can still be read; the loop ends at end
  // of file.
  std::string usage;
  while (auto line = help.read_line(std::chrono::seconds(1))) usage += *line + "\n";
  for (const char* variable : {"KELMO_SYNC_BIND", "KELMO_SYNC_DATA_DIR", "KELMO_SYNC_DATABASE_URL",
                               "KELMO_SYNC_PASSWORD_FILE", "KELMO_SYNC_TLS_KEY",
                               "KELMO_SYNC_ALLOW_PLAIN_HTTP", "KELMO_SYNC_MAX_BODY"})
    EXPECT_NE(usage.find(variable), std::string::npos) << variable;

  ServerProcess version({}, {"--version"});
  EXPECT_EQ(version.wait_exit(), 0);
  auto line = version.read_line(std::chrono::seconds(1)).value_or("");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("kelmo-sync-server ", 0), 0u) << line;
  // The same version text stands in the health bodies expected further down, so these places have
  // to change together.
  EXPECT_NE(line.find("0.3.4"), std::string::npos) << line;

  ServerProcess unknown({}, {"--bogus"});
  EXPECT_EQ(unknown.wait_exit(), 1);

  // One line feed at the end of the file is not part of the password.
  std::ofstream(dir / "password") << "from-file\n";
  auto env = server_env(dir);
  // server_env always sets a password, and giving both a password and a password file is an error,
  // as the "only one" case above shows.
  env.erase("KELMO_SYNC_PASSWORD");
  env["KELMO_SYNC_PASSWORD_FILE"] = (dir / "password").string();
  ServerProcess server(env);
  ASSERT_TRUE(server.wait_ready());
  // Port 0 was requested, so this also shows that the ready line carries the port really bound.
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));
  // The request sends "from-file" without a line feed, so 200 means that the server dropped the
  // one in the file.
  EXPECT_EQ(http_request(server.port(), "GET", "/health", bearer("from-file")).status, 200);
}

// The output of a shell command.
std::string run(const std::string& command) {
  // Gives an empty string when the shell cannot be started, and does not pass on the command's
  // exit status. Callers judge by the output or by what the command left behind.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(SyncServerStartup, TlsServesHttpsAndMayListenBeyondLoopback) {
  TempDir dir;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // curl matches the address in the URL against the certificate's alternative names, so the IP
  // entry is needed. The certificate is self-signed and therefore serves as its own authority in
  // --cacert below.
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null");
  // run does not report failure, so a missing or failing openssl shows up here.
  ASSERT_TRUE(std::filesystem::exists(cert));
  ServerProcess server(server_env(dir, {{"KELMO_SYNC_BIND", "0.0.0.0:0"},
                                        {"KELMO_SYNC_TLS_CERT", cert},
                                        {"KELMO_SYNC_TLS_KEY", key}}));
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  EXPECT_EQ(server.url().rfind("https://0.0.0.0:", 0), 0u) << server.url();
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/health";
  EXPECT_EQ(
      run("curl -s --cacert " + cert + " -H 'authorization: Bearer " + kPassword + "' " + url),
      R"({"status":"ok","version":"0.3.4"})");
  // Only the status code is printed, as the body goes to /dev/null. No password is sent, hence
  // 401.
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' --cacert " + cert + " " + url), "401");
  // Plain HTTP on that port is not served.
  EXPECT_NE(http_request(server.port(), "GET", "/health", bearer()).status, 200);
}

// One server takes every request in turn, so the order of the parts matters: the table expects 404
// for workspaces that must not exist yet, and a later loop creates one of them. The log is
// examined last, when it covers everything sent before.
TEST(SyncServerRoutes, StatusesForPasswordsMethodsIdsAndBodies) {
  TempDir dir;
  // The limit of 65536 bytes makes the 70000-byte body below too large. Trace logging gives the
  // password search at the end the most text to look through.
  auto env = server_env(dir, {{"KELMO_SYNC_MAX_BODY", "65536"}, {"SPDLOG_LEVEL", "trace"}});
  ServerProcess server(env);
  ASSERT_TRUE(server.wait_ready());
  const int port = server.port();

  auto health = http_request(port, "GET", "/health", bearer());
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.3.4"})");
  EXPECT_EQ(health.header("content-type"), "application/json");

  SyncClient client;
  client.type("hello");
  // An empty version vector with no payload, 14 bytes in all; cutting it to 13 below loses the
  // last byte of "{}".
  const std::string pull = envelope("{}");
  struct Case {
    std::string method, target, headers, body;
    int status;
  };
  const std::string sync = "/api/v2/workspaces/w/sync";
  // In the lying-length case the vector text has 5 bytes, so the envelope has 17; cut to 16, it
  // still announces 5 but only 4 follow. No request here stores anything in "w", which is why a
  // valid pull of it gives 404. The 300-character id is over the 256 that validate_workspace_id
  // accepts.
  const std::vector<Case> cases = {
      // Wrong or missing passwords, on every route.
      {"GET", "/health", "", "", 401},
      {"GET", "/health", bearer("wrong"), "", 401},
      {"GET", "/health", "authorization: Basic " + std::string(kPassword) + "\r\n", "", 401},
      {"GET", "/health", bearer(std::string(kPassword) + "x"), "", 401},
      {"POST", sync, "", pull, 401},
      {"POST", sync, bearer("wrong"), pull, 401},
      {"GET", "/health", "authorization: bearer " + std::string(kPassword) + "\r\n", "", 200},
      // Routes and methods.
      {"GET", "/", bearer(), "", 404},
      {"GET", "/api/v2/workspaces/w", bearer(), "", 404},
      {"POST", "/api/v2/workspaces/w/sync/extra", bearer(), pull, 404},
      {"POST", "/health", bearer(), "", 405},
      {"GET", sync, bearer(), "", 405},
      {"PUT", sync, bearer(), pull, 405},
      {"POST", "/api/v2/workspaces/w/events", bearer(), "", 405},
      {"GET", "/api/v2/workspaces/w/events", bearer(), "", 426},
      // Bodies: garbage, truncated, a lying length, not an update stream, too large.
      {"POST", sync, bearer(), "", 400},
      {"POST", sync, bearer(), "garbage that is no envelope", 400},
      {"POST", sync, bearer(), pull.substr(0, 13), 400},
      {"POST", sync, bearer(), envelope("{\"1\":").substr(0, 16), 400},
      {"POST", sync, bearer(), envelope("[1,2]"), 400},
      {"POST", sync, bearer(), envelope("{}", "zuvo but not really an update stream"), 400},
      {"POST", sync, bearer(), std::string(70000, 'x'), 413},
      // A pull of a workspace nobody pushed.
      {"POST", sync, bearer(), pull, 404},
      // Hostile ids: refused, or kept as plain names that never reach a path.
      {"POST", "/api/v2/workspaces//sync", bearer(), pull, 400},
      {"POST", "/api/v2/workspaces/%00/sync", bearer(), pull, 400},
      {"POST", "/api/v2/workspaces/a%0Ab/sync", bearer(), pull, 400},
      {"POST", "/api/v2/workspaces/%ff%fe/sync", bearer(), pull, 400},
      {"POST", "/api/v2/workspaces/%zz/sync", bearer(), pull, 400},
      {"POST", "/api/v2/workspaces/%2/sync", bearer(), pull, 400},
      {"POST", "/api/v2/workspaces/" + std::string(300, 'a') + "/sync", bearer(), pull, 400},
      {"POST", "/api/v2/workspaces/..%2F..%2Fescape/sync", bearer(), pull, 404},
      {"POST", "/api/v2/workspaces/x'%3B%20DROP%20TABLE%20kelmo_sync_updates%3B--/sync", bearer(),
       pull, 404},
  };
  for (const auto& c : cases) {
    auto reply = http_request(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status)
        << c.method << " " << c.target.substr(0, 80) << ": " << reply.body;
    // Error answers must be short plain text. The limit of 200 bytes also means that the
    // 300-character id cannot be echoed back whole.
    if (reply.status >= 400) {
      EXPECT_FALSE(reply.body.empty()) << c.target;
      EXPECT_LT(reply.body.size(), 200u) << reply.body;
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.target;
    }
  }

  // Ids that climb out of the folder or look like SQL are workspaces like any other.
  for (const std::string id :
       {"..%2F..%2Fescape", "..", "x'%3B%20DROP%20TABLE%20t%3B--", "%C3%A9t%C3%A9"}) {
    SyncClient writer;
    writer.type("in " + id);
    auto pushed = sync_exchange(port, id, kPassword, writer);
    ASSERT_EQ(pushed.reply.status, 200) << id << ": " << pushed.reply.body;
    // A new client has no text of its own, so what it shows must have come from the server. The
    // text contains the id, so workspaces mixed up with each other would be noticed.
    SyncClient reader;
    ASSERT_EQ(sync_exchange(port, id, kPassword, reader, false).reply.status, 200);
    EXPECT_EQ(reader.text(), "in " + id);
  }
  // The data directory is one level below dir. An id followed as a path from there or from a
  // folder inside it would end up beside dir or within it, so both places are checked.
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "data");

  // The event stream: the password rides in a subprotocol beside "kelmo-v2".
  const std::string events = "/api/v2/workspaces/w/events?client_instance_id=abc";
  struct WsCase {
    std::string target, protocols;
    int status;
  };
  // A missing or wrong password gives 401, while the right password without "kelmo-v2" gives 400.
  // The two accepted offers differ in order and in the space after the comma, and neither may
  // matter.
  const std::vector<WsCase> ws_cases = {
      {events, "kelmo-v2", 401},
      {events, "kelmo-v2, " + auth_protocol("wrong"), 401},
      {events, "kelmo-v2, kelmo-auth.", 401},
      {events, "", 401},
      {events, auth_protocol(kPassword), 400},
      {"/api/v2/workspaces/%00/events", "kelmo-v2, " + auth_protocol(kPassword), 400},
      {"/api/v2/elsewhere", "kelmo-v2, " + auth_protocol(kPassword), 404},
      {events, "kelmo-v2, " + auth_protocol(kPassword), 101},
      {events, auth_protocol(kPassword) + ",kelmo-v2", 101},
  };
  for (const auto& c : ws_cases) {
    auto shake = events_handshake(port, c.target, c.protocols);
    EXPECT_EQ(shake.status, c.status) << c.protocols << "\n" << shake.head;
    // The answer has to select "kelmo-v2" and must not repeat the subprotocol that carries the
    // password.
    if (c.status == 101) {
      EXPECT_NE(shake.head.find("kelmo-v2"), std::string::npos) << shake.head;
      EXPECT_EQ(shake.head.find("kelmo-auth"), std::string::npos) << shake.head;
    }
    ::close(shake.fd);
  }

  // Still serving after all that; then a clean stop.
  EXPECT_EQ(http_request(port, "GET", "/health", bearer()).status, 200);
  server.send_signal(SIGTERM);
  // A server that did not handle SIGTERM (15) would be reported as 143, so 0 means that it shut
  // down by itself.
  EXPECT_EQ(server.wait_exit(), 0);
  const std::string log = server.stderr_text();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(auth_protocol(kPassword)), std::string::npos);
  // "kelmo-auth." has 11 characters, so this looks for the encoded password alone, even where it
  // was logged without its prefix.
  EXPECT_EQ(log.find(auth_protocol(kPassword).substr(11)), std::string::npos);
  // Finding the shutdown message proves that the log was captured to its end, so the searches
  // above did not pass on empty text.
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace kelmo::sync_server::testing
