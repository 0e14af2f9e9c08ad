#pragma once
// Drives the real bridge executable as the desktop host does: environment in, standard output
// lines and HTTP answers out.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmo::bridge::testing {

// A fresh directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class BridgeProcess {
 public:
  // Starts $KELMO_BIN_DIR/kelmo-bridge with exactly `env` (plus PATH/HOME from this process).
  explicit BridgeProcess(std::map<std::string, std::string> env);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Next standard output line without its line feed; nullopt on timeout or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads the ready line and remembers host and port; false if it did not come.
  bool wait_ready();
  const std::string& url() const { return url_; }
  // The bridge's address as a Host header names it: "127.0.0.1:PORT" or "[::1]:PORT".
  std::string host_header() const;
  pid_t pid() const { return pid_; }

  // One request on a fresh connection ("Connection: close"); `raw_headers` lines end in CRLF.
  HttpReply request(const std::string& method, const std::string& target,
                    const std::string& raw_headers = "", const std::string& body = "");
  // Sends `text` as it stands (a whole request, head and body) on a fresh connection.
  HttpReply raw_request(const std::string& text);
  // Convenience: a JSON command POST with optional extra headers.
  HttpReply command(const std::string& name, const std::string& body,
                    const std::string& extra_headers = "");

  // Opens a raw TCP connection to the bridge; caller owns the descriptor.
  int connect_raw() const;

  void send_signal(int signal);
  void write_stdin(const std::string& bytes);
  void close_stdin();
  // Exit status, or nullopt if it did not exit in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  // Everything written to standard error so far (read after exit for the complete text).
  std::string stderr_text();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buffer_;
  std::string stderr_buffer_;
  std::string host_;
  int port_ = 0;
  std::string url_;
  std::optional<int> exit_status_;
};

// Reads a whole HTTP/1.1 response from a socket (Content-Length bodies, or until close).
std::optional<HttpReply> read_reply(int fd);

}  // namespace kelmo::bridge::testing
