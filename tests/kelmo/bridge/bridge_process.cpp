/*
 * Runs the bridge binary as a child process and talks to it over pipes and HTTP, for use in tests.
 * The constructor starts the child, and wait_ready must then succeed before any request, because
 * it reads the address from the first line of output. A request opens its own connection, sends
 * the text and hands the socket to read_reply. Standard error is collected along the way in
 * stderr_buffer_, and exit_status_ remembers the result once the child has been reaped.
 */
#include "bridge_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelmo::bridge::testing {

namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// Reads until there is nothing more, so the descriptor must be non-blocking; on a blocking one
// this would wait for the other end to close.
void drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    into.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  // The process id and a random number keep test runs that happen at the same time in separate
  // directories.
  path_ = std::filesystem::temp_directory_path() /
          ("kelmo-bridge-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // Passing an error code selects the overload that reports failure through it instead of throwing
  // from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

BridgeProcess::BridgeProcess(std::map<std::string, std::string> env) {
  const char* bin_dir = std::getenv("KELMO_BIN_DIR");
  std::string binary = std::string(bin_dir ? bin_dir : ".") + "/kelmo-bridge";
  // The child gets just the given variables plus these few from the test's own environment; a
  // value passed in env takes precedence.
  for (const char* inherited : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(inherited); value && !env.count(inherited)) {
      env[inherited] = value;
    }
  }
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers refer to the strings in entries, which must not change or go away before
  // execve.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the original pipe ends out of the new program, while the copies made by
  // dup2 do not carry the flag and survive. Without it the child would hold the write end of its
  // own stdin and not see it close.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  // If the program cannot be started, the child leaves with 127, which shows up later as its exit
  // status and not as an exception here.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  ::fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
}

BridgeProcess::~BridgeProcess() {
  // The kill is followed by a wait so that no zombie process stays behind.
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Returns one line without its newline and keeps the rest for the next call. A line already
// buffered is returned even with a zero timeout; a timeout, end of output or read error gives no
// value and leaves a partial line in the buffer.
std::optional<std::string> BridgeProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto newline = stdout_buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, newline);
      stdout_buffer_.erase(0, newline + 1);
      return line;
    }
    // The time left is worked out anew each round, so output trickling in does not extend the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    stdout_buffer_.append(buffer, static_cast<size_t>(n));
  }
}

bool BridgeProcess::wait_ready() {
  auto line = read_line(std::chrono::seconds(30));
  if (!line) return false;
  // With exceptions turned off, bad JSON yields a discarded value, which fails the object check
  // below.
  auto message = nlohmann::json::parse(*line, nullptr, false);
  if (!message.is_object() || message.value("type", "") != "ready") return false;
  url_ = message.value("url", "");
  // http://127.0.0.1:1234 or http://[::1]:1234
  std::string rest = url_.substr(std::string("http://").size());
  // Searches from the back, as an IPv6 host has colons of its own: "[::1]:1234" splits at index 5
  // into "[::1]", stored without brackets as "::1", and port 1234.
  auto colon = rest.rfind(':');
  host_ = rest.substr(0, colon);
  if (!host_.empty() && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
  port_ = std::stoi(rest.substr(colon + 1));
  return true;
}

// Puts back the brackets that wait_ready removed from an IPv6 host, since the port could not be
// told apart without them.
std::string BridgeProcess::host_header() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

// The caller owns the returned socket and must close it; -1 means the connection failed.
int BridgeProcess::connect_raw() const {
  bool v6 = host_.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int result;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET6, host_.c_str(), &address.sin6_addr);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  // A receive that waits ten seconds without data fails, so read_reply ends instead of hanging the
  // test.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Reads until the announced body length has arrived, the peer closes or a receive fails. There is
// no value if the header block was not complete by then.
std::optional<HttpReply> read_reply(int fd) {
  std::string data;
  char buffer[8192];
  size_t header_end = std::string::npos;
  std::optional<size_t> length;
  while (true) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        auto lowered = lower(data.substr(0, header_end));
        auto at = lowered.find("\r\ncontent-length:");
        if (at != std::string::npos) {
          // 17 is the length of the searched text, line break included. The search for the end of
          // the value starts at + 2 to get past that same line break; if this is the last header,
          // the rest of the block is taken.
          length = std::stoul(lowered.substr(at + 17, lowered.find("\r\n", at + 2) - at - 17));
        }
      }
    }
    if (header_end != std::string::npos && length && data.size() >= header_end + 4 + *length) {
      break;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  if (header_end == std::string::npos) return std::nullopt;
  HttpReply reply;
  std::string head = data.substr(0, header_end);
  // The status follows "HTTP/1.1 ", which is nine characters long.
  reply.status = std::stoi(head.substr(9, 3));
  size_t line_start = head.find("\r\n");
  while (line_start != std::string::npos) {
    size_t next = head.find("\r\n", line_start + 2);
    std::string line = head.substr(line_start + 2, next == std::string::npos
                                                        ? std::string::npos
                                                        : next - line_start - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are stored in lower case, so lookups must use it too; a repeated header keeps its
      // last value.
      reply.headers[lower(line.substr(0, colon))] = value;
    }
    line_start = next;
  }
  // Without a Content-Length the body is whatever came in before reading stopped.
  reply.body = data.substr(header_end + 4, length.value_or(std::string::npos));
  return reply;
}

// Each line in raw_headers must bring its own CRLF, because the blank line that ends the headers
// is added directly after them.
HttpReply BridgeProcess::request(const std::string& method, const std::string& target,
                                 const std::string& raw_headers, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host_header() +
                     "\r\nConnection: close\r\n" + raw_headers;
  // A POST states its length even when that is 0.
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  return raw_request(text);
}

HttpReply BridgeProcess::raw_request(const std::string& text) {
  // Every request is logged: keep the pipe from filling up and stalling the bridge.
  drain(stderr_fd_, stderr_buffer_);
  int fd = connect_raw();
  // A failed connection or an incomplete reply gives a default HttpReply rather than an exception.
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the bridge may answer (413) before the whole body is sent
    sent += static_cast<size_t>(n);
  }
  auto reply = read_reply(fd);
  ::close(fd);
  return reply.value_or(HttpReply{});
}

HttpReply BridgeProcess::command(const std::string& name, const std::string& body,
                                 const std::string& extra_headers) {
  return request("POST", "/api/commands/" + name,
                 "Content-Type: application/json\r\n" + extra_headers, body);
}

void BridgeProcess::send_signal(int signal) { ::kill(pid_, signal); }

void BridgeProcess::write_stdin(const std::string& bytes) {
  (void)!::write(stdin_fd_, bytes.data(), bytes.size());
}

void BridgeProcess::close_stdin() {
  ::close(stdin_fd_);
  // Marks the descriptor as closed so that the destructor does not close it a second time.
  stdin_fd_ = -1;
}

std::optional<int> BridgeProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Emptying the pipe in each round keeps a child that logs while shutting down from blocking on
    // a full pipe and not exiting.
    drain(stderr_fd_, stderr_buffer_);
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by signal is mapped the way shells do it: SIGKILL, number 9, gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      drain(stderr_fd_, stderr_buffer_);
      return exit_status_;
    }
    // Checked after waitpid, so a zero timeout still looks at the child once; running relies on
    // this.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool BridgeProcess::running() {
  if (exit_status_ || pid_ <= 0) return false;
  return !wait_exit(std::chrono::milliseconds(0)).has_value();
}

std::string BridgeProcess::stderr_text() {
  drain(stderr_fd_, stderr_buffer_);
  return stderr_buffer_;
}

}  // namespace kelmo::bridge::testing
