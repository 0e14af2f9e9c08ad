/*
 * Runs a server binary as a child process and talks to it over loopback TCP, so that tests see it
 * as an outside client would. The constructor forks and keeps the read ends of two pipes;
 * read_line and stderr_text collect output from them into buffers that persist between calls.
 * wait_ready must succeed before url and port mean anything, and the port is what the free
 * functions below take. wait_exit stores the exit status, which the destructor consults to decide
 * whether the child still has to be killed. The request helpers open a fresh connection per call
 * and build their HTTP text by hand.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelmo::sync_server::testing {

ServerProcess::ServerProcess(std::map<std::string, std::string> env,
                             std::vector<std::string> args) {
  // Without KELMO_BIN_DIR the binary is looked up in the current directory.
  const char* bin_dir = std::getenv("KELMO_BIN_DIR");
  std::string binary = std::string(bin_dir ? bin_dir : ".") + "/kelmo-sync-server";
  // A value given by the caller wins over the inherited one, and a variable unset here stays unset
  // in the child.
  for (const char* inherited : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(inherited); value && !env.count(inherited)) {
      env[inherited] = value;
    }
  }
  // All strings are in place before pointers to them are taken, since growing the vector could
  // move them and leave envp dangling.
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{binary.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps these descriptors out of the started program, including servers started
  // later while this one runs; the dup2 copies on 1 and 2 do not carry the flag and survive.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // If execve returns, the child ends with 127, which wait_exit reports like any other exit
    // status. _exit skips the exit handlers and stdio buffers copied from the test process.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // With the write ends closed in the parent, a read reports end of file once the child's side is
  // gone. Standard output can stay blocking because read_line polls first; stderr_text reads until
  // nothing is left and so needs a non-blocking descriptor.
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  ::fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
}

ServerProcess::~ServerProcess() {
  // A child that was already reaped must not be signalled, because its pid may belong to another
  // process by then.
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  for (int fd : {stdout_fd_, stderr_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Bytes after the line feed stay buffered for the next call: from "a\nb" this returns "a" and
// keeps "b". Text without a line feed is never returned, not even at end of file.
std::optional<std::string> ServerProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto newline = stdout_buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, newline);
      stdout_buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline is fixed once, so output arriving in small pieces cannot extend the wait. The
    // buffer is searched first, so a complete buffered line is returned even when no time is left.
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    stdout_buffer_.append(buffer, static_cast<size_t>(n));
  }
}

bool ServerProcess::wait_ready(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return false;
  // The false argument makes malformed JSON yield a discarded value instead of an exception, and
  // is_object then rejects it.
  auto message = nlohmann::json::parse(*line, nullptr, false);
  if (!message.is_object() || message.value("type", "") != "ready") return false;
  url_ = message.value("url", "");
  auto colon = url_.rfind(':');
  port_ = std::atoi(url_.c_str() + colon + 1);
  return port_ > 0;
}

void ServerProcess::send_signal(int signal) { ::kill(pid_, signal); }

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status instead of
  // asking waitpid again.
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal is reported as 128 plus its number, the shell convention, so SIGKILL (9)
      // gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Returns everything read since the start, not just what is new. The text is sure to be complete
// only after the process has ended, so call wait_exit first when checking a whole log.
std::string ServerProcess::stderr_text() {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    stderr_buffer_.append(buffer, static_cast<size_t>(n));
  }
  return stderr_buffer_;
}

int connect_loopback(int port, const char* source_ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source_ip != nullptr) {
    sockaddr_in source{};
    // The source port stays zero, which lets the system pick one; bind has to come before connect
    // to have an effect.
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip, &source.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A silent server makes recv fail after 20 seconds instead of hanging the test.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// content-length is added here, so callers must not pass their own. A failed connection or
// unreadable answer comes back as a default HttpReply.
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::string& headers, const std::string& body) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string text = method + " " + target +
                     " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" + headers +
                     "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send may accept only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return, where SIGPIPE would end the test process.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before the whole body is in
    sent += static_cast<std::size_t>(n);
  }
  // The answer is read even after an incomplete send, so an early refusal of a large body still
  // reaches the caller.
  auto reply = bridge::testing::read_reply(fd);
  ::close(fd);
  return reply.value_or(HttpReply{});
}

std::string envelope(const std::string& vv_text, const std::string& payload) {
  // The explicit length keeps the trailing zero byte, which would be lost if the literal were read
  // as a C string.
  std::string out("KELMOV2\0", 8);
  const auto n = static_cast<uint32_t>(vv_text.size());
  // The text length goes out as four bytes, highest first: for "{}" they are 0, 0, 0, 2, and the
  // whole envelope is 14 bytes long.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + vv_text + payload;
}

Exchanged sync_exchange(int port, const std::string& id_segment, const std::string& password,
                        test_support::SyncClient& client, bool push, const std::string& instance) {
  // An empty payload is what makes the exchange a pull.
  std::vector<std::uint8_t> payload;
  if (push) payload = client.push_payload();
  auto body = encode_sync_envelope({payload, client.version()});
  Exchanged out;
  std::string headers =
      "authorization: Bearer " + password + "\r\ncontent-type: application/octet-stream\r\n";
  if (!instance.empty()) headers += "x-kelmo-client-instance-id: " + instance + "\r\n";
  out.reply = http_request(port, "POST", "/api/v2/workspaces/" + id_segment + "/sync", headers,
                           std::string(body->begin(), body->end()));
  // Any other status, or a body that does not decode, leaves the client untouched and answer
  // empty, so callers should check both when they need the envelope.
  if (out.reply.status == 200) {
    auto decoded = decode_sync_envelope(
        {reinterpret_cast<const std::uint8_t*>(out.reply.body.data()), out.reply.body.size()});
    if (decoded) {
      client.apply(decoded->version_vector, decoded->payload);
      out.answer = std::move(*decoded);
    }
  }
  return out;
}

Handshake events_handshake(int port, const std::string& target, const std::string& protocols) {
  Handshake out;
  out.fd = connect_loopback(port);
  if (out.fd < 0) return out;
  std::string text = "GET " + target +
                     " HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                     "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n";
  if (!protocols.empty()) text += "sec-websocket-protocol: " + protocols + "\r\n";
  text += "\r\n";
  ::send(out.fd, text.data(), text.size(), MSG_NOSIGNAL);
  // Reading single bytes stops exactly after the blank line, so any event frames that follow stay
  // in the socket for the caller, who also has to close it.
  while (out.head.find("\r\n\r\n") == std::string::npos) {
    char c;
    if (::recv(out.fd, &c, 1, 0) != 1) break;
    out.head += c;
  }
  // "HTTP/1.1 " is 9 characters long, so the status digits start at offset 9. A shorter or missing
  // head leaves status at 0.
  if (out.head.size() > 12) out.status = std::atoi(out.head.c_str() + 9);
  return out;
}

}  // namespace kelmo::sync_server::testing
