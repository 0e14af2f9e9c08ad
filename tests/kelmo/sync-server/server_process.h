#pragma once
// Drives the real kelmo-sync-server executable: environment in, the ready line and standard
// error out, HTTP requests on loopback, signals.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "bridge_process.h"
#include "kelmo/core/sync_envelope.h"
#include "sync_client.h"

namespace kelmo::sync_server::testing {

using bridge::testing::HttpReply;

class ServerProcess {
 public:
  // Starts $KELMO_BIN_DIR/kelmo-sync-server with exactly `env` (plus PATH, HOME and the
  // sanitizers' options from this process) and `args`.
  explicit ServerProcess(std::map<std::string, std::string> env,
                         std::vector<std::string> args = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Reads the ready line; false when another line or nothing came.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The next standard output line, without its line feed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void send_signal(int signal);
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stderr_text();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buffer_;
  std::string stderr_buffer_;
  std::string url_;
  int port_ = 0;
  std::optional<int> exit_status_;
};

// A connected TCP socket to 127.0.0.1:port (from `source_ip` when given), or -1.
int connect_loopback(int port, const char* source_ip = nullptr);

// One request on a fresh connection ("connection: close" added); `headers` lines end in CRLF.
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& headers = "", const std::string& body = "");

// A sync envelope around a version-vector text and a payload.
std::string envelope(const std::string& vv_text, const std::string& payload = "");

// One sync exchange of `client` (its push payload, or a pull) with the workspace whose URL
// segment is `id_segment`; a 200 answer is applied to the client.
struct Exchanged {
  HttpReply reply;
  std::optional<SyncEnvelope> answer;
};
Exchanged sync_exchange(int port, const std::string& id_segment, const std::string& password,
                        test_support::SyncClient& client, bool push = true,
                        const std::string& instance = "");

// The WebSocket handshake of the event stream on a fresh connection, offering `protocols` (one
// header value). Returns the connected socket with the status and head of the answer.
struct Handshake {
  int fd = -1;
  int status = 0;
  std::string head;
};
Handshake events_handshake(int port, const std::string& target, const std::string& protocols);

}  // namespace kelmo::sync_server::testing
