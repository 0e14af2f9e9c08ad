// The sync server as its users see it, on each storage backend (files in a fresh folder;
// PostgreSQL in a throw-away cluster with fsync and synchronous commit on). The real server
// executable runs beside real bridges and protocol clients of this process, all on loopback:
//
// - first_full_push: a fresh server takes the whole update stream of 2,000 pages of 50 blocks
//   as one push (time to the answer, bytes, the server's peak resident memory), beside the
//   engine's own import of the same stream, which a bridge does when it pulls it;
// - remote_edit: bridge A makes a one-character "update_page" and "sync_now"; the time until
//   bridge B's host has seen "workspace_synced" and B's "get_workspace" shows the edit (B runs
//   the event listener), on a small workspace and on the large one, beside both bridges' own
//   one-character "update_page";
// - throughput: 50 protocol clients, each its own keep-alive connection, push one small edit at
//   a time to one workspace, then to 50 (pushes answered per second, latency, the server's CPU
//   time per push); then every client pulls and all answered version vectors must agree;
// - fanout: one client pushes 200 edits 20 ms apart while 49 others hold the event stream and
//   pull after each message; per edit, the time until the last of them has pulled it.
//
// Protocol clients are thin: each edits a text of its own in a real document and sends the
// version vector a client that applied every answer would send, so the server does the whole
// work of every exchange while the clients skip importing what they are sent.
//
//   kelmo-sync-bench [--backend files|postgres|all] [--edits N] [--pages N] [--quick]
//                    [--peer-throughput-1 X] [--peer-throughput-50 X] [--peer-fanout-p50-ms X]
//
// Pin it like the servers it is compared with: `taskset -c 0,1 kelmo-sync-bench`. The server and
// the bridges are looked up beside this executable unless KELMO_BIN_DIR names their directory.

#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_workspace.h"
#include "bridge_process.h"
#include "kelmo/core/base64url.h"
#include "kelmo/core/sync_envelope.h"
#include "kelmo/core/workspace.h"
#include "postgres_cluster.h"
#include "server_process.h"
#include "sync_client.h"
#include "temp_dir.h"
#include "zuvo/doc.h"
#include "zuvo/encoding.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelmo::bridge::testing::BridgeProcess;
using kelmo::bridge::testing::HttpReply;
using kelmo::sync_server::testing::ServerProcess;
using kelmo::test_support::TempDir;
using kelmo::test_support::TestPostgresCluster;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kPassword = "bench-password";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kelmo-sync-bench: %s\n", what.c_str());
  std::exit(1);
}

void note(const std::string& what) { std::fprintf(stderr, "kelmo-sync-bench: %s\n", what.c_str()); }

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
double ms_since(Clock::time_point start) { return ms_between(start, Clock::now()); }

// Median, 99th percentile (nearest rank) and the largest sample, in milliseconds.
ordered_json summary(std::vector<double> samples) {
  if (samples.empty()) return {{"runs", 0}};
  std::sort(samples.begin(), samples.end());
  auto rank = [&](double q) {
    size_t index = static_cast<size_t>(q * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::clamp<size_t>(index, 1, samples.size()) - 1];
  };
  return {{"p50_ms", rank(0.5)},
          {"p99_ms", rank(0.99)},
          {"max_ms", samples.back()},
          {"runs", samples.size()}};
}

std::string self_dir() {
  if (const char* dir = std::getenv("KELMO_BIN_DIR"); dir && *dir) return dir;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  return std::filesystem::path(self).parent_path().string();
}

// From /proc/<pid>/status, in KiB.
long proc_status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// User plus system CPU time of a process so far, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    if (i == 15) break;
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ------------------------------------------------------------------ a keep-alive HTTP client

class HttpConnection {
 public:
  explicit HttpConnection(int port) : port_(port) {}
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // One POST of a sync envelope; status 0 when the connection failed.
  HttpReply post(const std::string& target, const std::string& body,
                 const std::string& extra_headers = "") {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = kelmo::sync_server::testing::connect_loopback(port_);
      if (fd_ < 0) return {};
      std::string head = "POST " + target +
                         " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + kPassword +
                         "\r\ncontent-type: application/octet-stream\r\n" + extra_headers +
                         "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
      head += body;
      if (send_all(head)) {
        if (auto reply = read_reply()) return std::move(*reply);
      }
      ::close(fd_);
      fd_ = -1;
      buffer_.clear();
    }
    return {};
  }

 private:
  bool send_all(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  std::optional<HttpReply> read_reply() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpReply reply;
    reply.status = std::atoi(buffer_.c_str() + 9);
    std::string head = buffer_.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    while (buffer_.size() < end + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    if (head.find("connection: close") != std::string::npos) {
      ::close(fd_);
      fd_ = -1;
    }
    return reply;
  }

  int port_;
  int fd_ = -1;
  std::string buffer_;
};

std::string body_of(const std::vector<std::uint8_t>& payload, const zuvo::VersionVector& vv) {
  auto encoded = kelmo::encode_sync_envelope({payload, vv});
  if (!encoded) fail("envelope: " + encoded.error().message());
  return std::string(encoded->begin(), encoded->end());
}

std::optional<kelmo::SyncEnvelope> answer_of(const HttpReply& reply) {
  if (reply.status != 200) return std::nullopt;
  auto decoded = kelmo::decode_sync_envelope(
      {reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()});
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string sync_target(const std::string& workspace) {
  return "/api/v2/workspaces/" + workspace + "/sync";
}

// A protocol client that edits a text of its own and keeps the server's version from the
// answers (see the top of the file).
class ThinClient {
 public:
  ThinClient(int port, std::string workspace, int index)
      : connection_(port), workspace_(std::move(workspace)), text_("t" + std::to_string(index)) {
    doc_.start_auto_commit();
  }

  // One edit pushed; the answer's round trip in milliseconds, or a negative value on failure.
  double push_edit() {
    const zuvo::VersionVector before = doc_.oplog_vv();
    auto text = doc_.get_text(text_);
    (void)text.insert(text.len_unicode(), "x");
    doc_.commit();
    auto payload = zuvo::export_doc(doc_, zuvo::ExportMode::updates(before));
    if (!payload) fail("export: " + payload.error().message());
    zuvo::VersionVector claimed = server_;
    claimed.merge(before);
    const auto start = Clock::now();
    auto reply = connection_.post(sync_target(workspace_), body_of(*payload, claimed),
                                  "x-kelmo-client-instance-id: " + text_ + "\r\n");
    const double ms = ms_since(start);
    auto answer = answer_of(reply);
    if (!answer) return -1;
    server_ = std::move(answer->version_vector);
    return ms;
  }

  // A pull from the last known version; false on failure.
  bool pull() {
    auto answer = answer_of(connection_.post(sync_target(workspace_), body_of({}, server_)));
    if (!answer) return false;
    server_ = std::move(answer->version_vector);
    return true;
  }

  const zuvo::VersionVector& server_version() const { return server_; }
  zuvo::VersionVector own_version() const { return doc_.oplog_vv(); }
  zuvo::PeerID peer() const { return doc_.peer_id(); }

 private:
  HttpConnection connection_;
  std::string workspace_;
  std::string text_;
  zuvo::ZuvoDoc doc_;
  zuvo::VersionVector server_;
};

// ------------------------------------------------------------------ the server under test

struct Backend {
  std::string name;
  TempDir dir{"kelmo-sync-bench"};
  std::optional<TestPostgresCluster::Started> cluster;
  int databases = 0;

  explicit Backend(std::string backend_name) : name(std::move(backend_name)) {
    if (name == "postgres") {
      cluster.emplace(TestPostgresCluster::start());
      if (!*cluster) fail("postgres: " + cluster->error());
    }
  }

  // A fresh server on fresh storage.
  std::unique_ptr<ServerProcess> start_server() {
    std::map<std::string, std::string> env = {
        {"KELMO_SYNC_BIND", "127.0.0.1:0"},
        {"KELMO_SYNC_PASSWORD", kPassword},
        {"KELMO_SYNC_MAX_CONNECTIONS_PER_IP", "0"},  // every client here is on 127.0.0.1
        {"SPDLOG_LEVEL",
         std::getenv("KELMO_BENCH_SERVER_LOG") ? std::getenv("KELMO_BENCH_SERVER_LOG") : "warn"},
        {"NO_COLOR", "1"}};
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) env["GLIBC_TUNABLES"] = tunables;
    const std::string label = "store-" + std::to_string(databases++);
    if (cluster) {
      env["KELMO_SYNC_DATABASE_URL"] = (*cluster)->conninfo();
    } else {
      env["KELMO_SYNC_DATA_DIR"] = (dir / label).string();
    }
    auto server = std::make_unique<ServerProcess>(env);
    if (!server->wait_ready()) fail(name + " server did not start: " + server->stderr_text());
    return server;
  }
};

// ------------------------------------------------------------------ bridges

struct Bridge {
  Bridge(const std::filesystem::path& home, const std::string& workspace, const std::string& url)
      : process({{"KELMO_HOME", home.string()},
                 {"KELMO_BRIDGE_BIND", "127.0.0.1:0"},
                 {"KELMO_WORKSPACE_ID", workspace},
                 {"KELMO_BRIDGE_EXIT_ON_STDIN_CLOSE", "1"},
                 {"NO_COLOR", "1"}}) {
    if (!process.wait_ready()) fail("a bridge did not start: " + process.stderr_text());
    command("update_settings", {{"settings", {{"server_url", url}, {"sync_token", kPassword}}}});
  }

  json command(const std::string& name, const json& body = json::object()) {
    HttpReply reply = process.command(name, body.dump());
    if (reply.status != 200)
      fail(name + " answered " + std::to_string(reply.status) + ": " + reply.body);
    return json::parse(reply.body);
  }

  // Reads host events until one whose payload has `key` = `value`.
  void wait_event(const std::string& name, const std::string& key, const std::string& value) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      auto line = process.read_line(std::chrono::seconds(120));
      if (!line) break;
      json event = json::parse(*line, nullptr, false);
      if (event.value("name", "") == name && event["payload"].value(key, "") == value) return;
    }
    fail("no " + name + " " + value + " event");
  }

  void drain() {
    while (process.read_line(std::chrono::milliseconds(0))) {
    }
  }

  BridgeProcess process;
};

std::string block_text(const json& view, const std::string& block_id) {
  for (const auto& block : view["current_page"]["blocks"])
    if (block.value("id", "") == block_id) return block.value("text", "");
  return {};
}

json text_update(const std::string& page, const std::string& block, const std::string& text) {
  return {{"pageId", page},
          {"mutations",
           {{{"type", "update_block"},
             {"block", {{"id", block}, {"kind", "paragraph"}, {"text", text}}}}}}};
}

struct Template {
  std::filesystem::path dir;  // holds workspace.zuvo
  std::string page;           // the page edited
  std::string block;          // A edits this block, B the next one
  std::string other_block;
  std::vector<std::uint8_t> updates;  // the whole history as one update stream
  zuvo::VersionVector version;        // what that history holds
};

// A workspace of `pages` pages of `blocks` blocks, built through the core and saved.
Template build_template(const std::filesystem::path& dir, int pages, int blocks) {
  Template out;
  out.dir = dir;
  auto config = kelmo::KelmoConfig::for_data_dir(dir, "default");
  if (!config) fail("config: " + config.error().message());
  auto ws = kelmo::KelmoWorkspace::open(std::move(*config));
  if (!ws) fail("open: " + ws.error().message());
  out.page = kelmo::bench::fill_bench_pages(*ws, pages, blocks);
  auto page = ws->pages().get(out.page)->as_map().value();
  auto ordered = kelmo::collect_ordered_blocks(kelmo::blocks(page).value()).value();
  out.block = ordered[ordered.size() / 2].id;
  out.other_block = ordered[ordered.size() / 2 + 1].id;
  auto lock = kelmo::FileLock::exclusive(ws->config().workspace_path);
  if (!lock) fail("lock: " + lock.error().message());
  if (auto saved = ws->save_unlocked(); !saved) fail("save: " + saved.error().message());
  auto updates = zuvo::export_doc(ws->doc(), zuvo::ExportMode::updates({}));
  if (!updates) fail("export: " + updates.error().message());
  out.updates = std::move(*updates);
  out.version = ws->doc().oplog_vv();
  return out;
}

// A edits and pushes, B listens; `edits` times.
ordered_json remote_edit(ServerProcess& server, const Template& tmpl, const std::string& workspace,
                         const std::filesystem::path& scratch, int edits) {
  const auto a_home = scratch / (workspace + "-a");
  const auto b_home = scratch / (workspace + "-b");
  std::filesystem::create_directories(a_home);
  std::filesystem::create_directories(b_home);
  std::filesystem::copy_file(tmpl.dir / "workspace.zuvo", a_home / "workspace.zuvo");
  Bridge a(a_home, workspace, server.url());
  Bridge b(b_home, workspace, server.url());
  a.command("sync_now");
  b.command("start_sync_events_listener");
  b.wait_event("kelmo-sync-connection-changed", "state", "connected");
  // The connected refresh has brought everything once B's view shows the page.
  for (int i = 0;
       block_text(b.command("get_workspace", {{"pageId", tmpl.page}}), tmpl.block).empty(); ++i) {
    if (i > 6000) fail("B never received the workspace");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  b.drain();

  std::string text = block_text(a.command("get_workspace", {{"pageId", tmpl.page}}), tmpl.block);
  std::vector<double> remote, a_update, b_update, a_sync, until_event, b_view;
  for (int i = 0; i < edits; ++i) {
    text += static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    a.command("update_page", text_update(tmpl.page, tmpl.block, text));
    a_update.push_back(ms_since(start));
    const auto sync_start = Clock::now();
    a.command("sync_now");
    a_sync.push_back(ms_since(sync_start));
    b.wait_event("kelmo-workspace-changed", "kind", "workspace_synced");
    until_event.push_back(ms_since(start));
    while (true) {
      const auto view_start = Clock::now();
      const bool shown =
          block_text(b.command("get_workspace", {{"pageId", tmpl.page}}), tmpl.block) == text;
      b_view.push_back(ms_since(view_start));
      if (shown) break;
      if (ms_since(start) > 60000) fail("B never showed an edit");
      b.wait_event("kelmo-workspace-changed", "kind", "workspace_synced");
    }
    remote.push_back(ms_since(start));
  }
  // B's "get_workspace" with nothing new, for comparison with the one right after a pull.
  std::vector<double> b_view_idle;
  for (int i = 0; i < 5; ++i) {
    const auto view_start = Clock::now();
    b.command("get_workspace", {{"pageId", tmpl.page}});
    b_view_idle.push_back(ms_since(view_start));
  }
  // B's own one-character edits, for the anchor.
  std::string other =
      block_text(b.command("get_workspace", {{"pageId", tmpl.page}}), tmpl.other_block);
  for (int i = 0; i < std::max(20, edits / 2); ++i) {
    other += 'b';
    const auto start = Clock::now();
    b.command("update_page", text_update(tmpl.page, tmpl.other_block, other));
    b_update.push_back(ms_since(start));
  }
  ordered_json out;
  out["remote_edit"] = summary(remote);
  out["a_update_page"] = summary(a_update);
  out["b_update_page"] = summary(b_update);
  // Where the remote edit's time goes: A's "sync_now" alone, the time until B's host hears of
  // the edit, and B's "get_workspace".
  out["a_sync_now"] = summary(a_sync);
  out["until_b_synced_event"] = summary(until_event);
  out["b_get_workspace"] = summary(b_view);
  out["b_get_workspace_unchanged"] = summary(b_view_idle);
  const double anchor =
      out["a_update_page"]["p50_ms"].get<double>() + out["b_update_page"]["p50_ms"].get<double>();
  out["anchor_ms"] = anchor;
  out["remote_over_anchor"] = out["remote_edit"]["p50_ms"].get<double>() / anchor;
  out["synced_event_over_anchor"] = out["until_b_synced_event"]["p50_ms"].get<double>() / anchor;
  out["goal_met"] = out["remote_edit"]["p50_ms"].get<double>() <= 1.5 * anchor;
  return out;
}

// The whole large history as one push to a fresh server, beside the engine's own import and a
// fresh bridge's "pull_sync" of it (import, save and checkpoint).
ordered_json first_full_push(ServerProcess& server, const Template& tmpl,
                             const std::filesystem::path& scratch) {
  ordered_json out;
  // As a client sends its whole history: with its own version, so that the answer is empty.
  const std::string body = body_of(tmpl.updates, tmpl.version);
  out["bytes"] = body.size();
  out["server_rss_before_kib"] = proc_status_kib(server.pid(), "VmRSS");
  HttpConnection connection(server.port());
  const auto start = Clock::now();
  HttpReply reply = connection.post(sync_target("first-push"), body);
  out["push_ms"] = ms_since(start);
  if (reply.status != 200)
    fail("first push answered " + std::to_string(reply.status) + ": " + reply.body);
  out["server_peak_rss_kib"] = proc_status_kib(server.pid(), "VmHWM");
  std::vector<double> imports;
  for (int i = 0; i < 3; ++i) {
    zuvo::ZuvoDoc doc;
    const auto begin = Clock::now();
    if (!zuvo::import_doc(doc, tmpl.updates)) fail("the update stream does not import");
    imports.push_back(ms_since(begin));
  }
  std::sort(imports.begin(), imports.end());
  out["engine_import_ms"] = imports[1];
  {
    const auto home = scratch / ("first-push-" + std::to_string(server.port()));
    std::filesystem::create_directories(home);
    Bridge bridge(home, "first-push", server.url());
    const auto begin = Clock::now();
    bridge.command("pull_sync");
    out["bridge_pull_ms"] = ms_since(begin);
  }
  out["push_over_import"] = out["push_ms"].get<double>() / imports[1];
  out["goal_met"] = out["push_ms"].get<double>() <= 2 * imports[1];
  return out;
}

ordered_json throughput(ServerProcess& server, int workspaces, int clients, int edits, int warmup) {
  std::vector<std::unique_ptr<ThinClient>> all;
  for (int i = 0; i < clients; ++i)
    all.push_back(std::make_unique<ThinClient>(
        server.port(), "tp" + std::to_string(workspaces) + "-" + std::to_string(i % workspaces),
        i));
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<int> failures{0};
  std::barrier start_line(clients + 1), done_line(clients + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      for (int e = 0; e < warmup; ++e)
        if (all[i]->push_edit() < 0) ++failures;
      start_line.arrive_and_wait();
      for (int e = 0; e < edits; ++e) {
        double ms = all[i]->push_edit();
        if (ms < 0) ++failures;
        latencies[i].push_back(ms);
      }
      done_line.arrive_and_wait();
    });
  }
  start_line.arrive_and_wait();
  const auto start = Clock::now();
  const double cpu_before = cpu_ms(server.pid());
  done_line.arrive_and_wait();
  const double wall = ms_since(start);
  const double cpu = cpu_ms(server.pid()) - cpu_before;
  for (auto& t : threads) t.join();
  if (failures > 0) fail(std::to_string(failures.load()) + " pushes failed");

  // Every client pulls; per workspace all must answer the same version, holding every edit.
  std::map<int, zuvo::VersionVector> agreed;
  bool agree = true;
  for (int i = 0; i < clients; ++i) {
    if (!all[i]->pull()) fail("a final pull failed");
    auto [it, fresh] = agreed.emplace(i % workspaces, all[i]->server_version());
    agree = agree && it->second == all[i]->server_version() &&
            all[i]->server_version().includes_vv(all[i]->own_version());
  }
  // And the update stream a full pull answers holds exactly that version.
  {
    HttpConnection connection(server.port());
    auto answer = answer_of(
        connection.post(sync_target("tp" + std::to_string(workspaces) + "-0"), body_of({}, {})));
    zuvo::ZuvoDoc doc;
    agree = agree && answer && zuvo::import_doc(doc, answer->payload).has_value() &&
            doc.oplog_vv() == agreed[0];
  }
  std::vector<double> merged;
  for (auto& l : latencies) merged.insert(merged.end(), l.begin(), l.end());
  ordered_json out = summary(merged);
  out["pushes_per_s"] = 1000.0 * clients * edits / wall;
  out["server_cpu_us_per_push"] = 1000.0 * cpu / (clients * edits);
  out["versions_agree"] = agree;
  if (!agree) note("version vectors disagree after the throughput run");
  return out;
}

// ------------------------------------------------------------------ the event stream, raw

int open_events(int port, const std::string& workspace, const std::string& instance) {
  const std::string pw = kPassword;
  const std::string protocols =
      "kelmo-v2, kelmo-auth." +
      kelmo::base64url_nopad({reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()});
  auto shake = kelmo::sync_server::testing::events_handshake(
      port, "/api/v2/workspaces/" + workspace + "/events?client_instance_id=" + instance,
      protocols);
  if (shake.status != 101) fail("event stream refused: " + std::to_string(shake.status));
  return shake.fd;
}

bool read_exact(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The opcode of the next frame (its payload dropped); -1 on timeout, -2 when the stream ended.
int next_frame(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, timeout_ms) <= 0) return -1;
  unsigned char head[2];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 2)) return -2;
  size_t length = head[1] & 0x7F;
  if (length >= 126) {
    unsigned char ext[8];
    const size_t n = length == 126 ? 2 : 8;
    if (!read_exact(fd, reinterpret_cast<char*>(ext), n)) return -2;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
  }
  std::string payload(length, '\0');
  if (length > 0 && !read_exact(fd, payload.data(), length)) return -2;
  return head[0] & 0x0F;
}

ordered_json fanout(ServerProcess& server, int listeners, int edits, int interval_ms) {
  const std::string workspace = "fanout";
  ThinClient writer(server.port(), workspace, 0);
  if (writer.push_edit() < 0) fail("the fan-out writer cannot push");
  std::vector<Clock::time_point> pushed(edits);
  std::vector<zuvo::Counter> target(edits);
  std::vector<std::vector<Clock::time_point>> seen(listeners,
                                                   std::vector<Clock::time_point>(edits));
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<int> pushes_done{0};
  std::atomic<int> finished{0};
  const zuvo::PeerID peer = writer.peer();
  std::vector<std::thread> threads;
  for (int l = 0; l < listeners; ++l) {
    threads.emplace_back([&, l] {
      ThinClient reader(server.port(), workspace, l + 1);
      if (!reader.pull()) fail("a listener cannot pull");
      int fd = open_events(server.port(), workspace, "listener-" + std::to_string(l));
      ++ready;
      int next = 0;  // the first edit this listener has not seen yet
      while (!stop && next < edits) {
        int opcode = next_frame(fd, 100);
        if (opcode == -2) fail("an event stream ended");
        if (opcode != 1) continue;
        if (!reader.pull()) fail("a listener's pull failed");
        const auto now = Clock::now();
        const zuvo::Counter have = reader.server_version().get(peer);
        const int published = pushes_done.load();
        while (next < published && target[next] <= have) seen[l][next++] = now;
      }
      ::close(fd);
      ++finished;
    });
  }
  while (ready < listeners) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // sessions are registered

  auto tick = Clock::now();
  for (int i = 0; i < edits; ++i) {
    std::this_thread::sleep_until(tick);
    tick += std::chrono::milliseconds(interval_ms);
    target[i] = writer.own_version().get(peer) + 1;
    pushed[i] = Clock::now();
    pushes_done = i + 1;  // before the push, so that a pull racing its answer counts it
    if (writer.push_edit() < 0) fail("a fan-out push failed");
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (finished < listeners && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (finished < listeners) note("some listeners never pulled every edit");
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> last_pulled;
  for (int i = 0; i < edits; ++i) {
    Clock::time_point last = pushed[i];
    for (int l = 0; l < listeners; ++l) last = std::max(last, seen[l][i]);
    last_pulled.push_back(ms_between(pushed[i], last));
  }
  ordered_json out = summary(last_pulled);
  out["listeners"] = listeners;
  out["interval_ms"] = interval_ms;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string backends = "all";
  int edits = 200;
  int pages = 2000;
  int blocks = 50;
  int tp_edits = 100;
  int tp_warmup = 100;
  double peer_tp1 = 12000, peer_tp50 = 26000, peer_fanout = 3;
  std::string only;  // comma-separated parts to run; empty: all
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--backend")
      backends = value();
    else if (arg == "--edits")
      edits = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--pages")
      pages = std::max(2, std::atoi(value().c_str()));
    else if (arg == "--quick") {
      edits = 20;
      pages = 200;
      tp_edits = 20;
      tp_warmup = 20;
    } else if (arg == "--only")
      only = "," + value() + ",";
    else if (arg == "--peer-throughput-1")
      peer_tp1 = std::atof(value().c_str());
    else if (arg == "--peer-throughput-50")
      peer_tp50 = std::atof(value().c_str());
    else if (arg == "--peer-fanout-p50-ms")
      peer_fanout = std::atof(value().c_str());
    else
      fail("unknown argument " + arg);
  }
  ::setenv("KELMO_BIN_DIR", self_dir().c_str(), 1);
  std::vector<std::string> names;
  if (backends == "all" || backends == "files") names.push_back("files");
  if (backends == "all" || backends == "postgres") names.push_back("postgres");
  if (names.empty()) fail("--backend must be files, postgres or all");

  TempDir scratch("kelmo-sync-bench-bridges");
  note("building the workspaces");
  const Template small = build_template(scratch / "small-template", 3, 8);
  const Template large = build_template(scratch / "large-template", pages, blocks);

  ordered_json out;
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  out["cpus"] = CPU_COUNT(&set);
  out["large_workspace"] = {
      {"pages", pages}, {"blocks_per_page", blocks}, {"update_stream_bytes", large.updates.size()}};
  out["reference_peer"] = {{"throughput_one_doc_per_s", peer_tp1},
                           {"throughput_fifty_docs_per_s", peer_tp50},
                           {"fanout_p50_ms", peer_fanout}};
  for (const auto& name : names) {
    note("backend " + name);
    Backend backend(name);
    ordered_json result;
    auto server = backend.start_server();
    auto wanted = [&](const char* part) {
      return only.empty() || only.find("," + std::string(part) + ",") != std::string::npos;
    };
    if (wanted("first_full_push"))
      result["first_full_push"] = first_full_push(*server, large, scratch.path());
    note(name + ": remote edits");
    if (wanted("remote_edit_small"))
      result["remote_edit_small"] =
          remote_edit(*server, small, "small-" + name, scratch.path(), edits);
    if (wanted("remote_edit_large"))
      result["remote_edit_large"] =
          remote_edit(*server, large, "large-" + name, scratch.path(), edits);
    note(name + ": throughput");
    if (wanted("throughput"))
      result["throughput_one_workspace"] = throughput(*server, 1, 50, tp_edits, tp_warmup);
    if (wanted("throughput"))
      result["throughput_fifty_workspaces"] = throughput(*server, 50, 50, tp_edits, tp_warmup);
    note(name + ": fan-out");
    if (wanted("fanout")) result["fanout"] = fanout(*server, 49, edits, 20);
    result["server_peak_rss_kib"] = proc_status_kib(server->pid(), "VmHWM");
    if (!only.empty()) {
      out[name] = result;
      server->send_signal(SIGTERM);
      server->wait_exit();
      if (std::getenv("KELMO_BENCH_SERVER_LOG")) std::fputs(server->stderr_text().c_str(), stderr);
      continue;
    }

    const double share = name == "files" ? 1.0 : 1.0 / 3.0;
    result["goals"] = {
        {"remote_edit_small", result["remote_edit_small"]["goal_met"]},
        {"remote_edit_large", result["remote_edit_large"]["goal_met"]},
        {"throughput_one_workspace",
         result["throughput_one_workspace"]["pushes_per_s"].get<double>() >= share * peer_tp1},
        {"throughput_fifty_workspaces",
         result["throughput_fifty_workspaces"]["pushes_per_s"].get<double>() >= share * peer_tp50},
        {"fanout_p50", result["fanout"]["p50_ms"].get<double>() <= 2 * peer_fanout},
        {"first_full_push", result["first_full_push"]["goal_met"]}};
    out[name] = result;
    server->send_signal(SIGTERM);
    server->wait_exit();
    if (std::getenv("KELMO_BENCH_SERVER_LOG")) std::fputs(server->stderr_text().c_str(), stderr);
  }
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
