/*
 * Runs a Python script as a child process that acts as a local sync server, and gives tests a
 * handle to it. The constructor forks the child and blocks until it prints one JSON line with its
 * port, which url() and control() then use. control() posts JSON to the /_control/ routes, over a
 * plain socket or, when a certificate was given, through curl. Separate helpers create short-lived
 * certificates with openssl and decode hex.
 */
#include "sync_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "bridge_process.h"

namespace kelmo::bridge::testing {

namespace {

std::string script_path() { return KELMO_SYNC_DOUBLE; }

// The timeout restarts for each byte, so it limits silence rather than the whole line. End of
// input before a newline gives nullopt and drops the partial text.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  while (true) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

SyncDouble::SyncDouble(Options options) {
  tls_ = options.cert.has_value();
  std::vector<std::string> args{"python3", script_path(), "--port", std::to_string(options.port)};
  if (options.cert) {
    args.insert(args.end(), {"--cert", options.cert->string(), "--key", options.key->string()});
  }
  int out[2];
  // Both pipe ends close on exec, but the dup2 copy on descriptor 1 does not, so the script's
  // stdout still reaches the parent.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's write end closed, a child that exits early gives end of file here instead of
  // using up the 20 seconds.
  auto line = read_line(out[0], 20000);
  ::close(out[0]);
  if (!line) throw std::runtime_error("sync double did not start");
  port_ = nlohmann::json::parse(*line).at("port").get<int>();
}

SyncDouble::~SyncDouble() { kill(); }

void SyncDouble::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Makes a second call, such as the destructor after an explicit kill(), return early instead of
  // signalling a pid that may have been reused.
  pid_ = -1;
}

std::string SyncDouble::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Gives null without a child, connection or reply, and a discarded value for a plain reply that
// isn't JSON. A failing curl throws.
nlohmann::json SyncDouble::control(const std::string& path, const nlohmann::json& body) {
  if (pid_ <= 0) return nullptr;
  if (tls_) {
    // The control routes are reached through curl, which speaks TLS.
    TempDir dir;
    const auto body_file = dir.path() / "body.json";
    const auto out_file = dir.path() / "out.json";
    FILE* f = std::fopen(body_file.c_str(), "w");
    std::fputs(body.dump().c_str(), f);
    // Closing flushes the body to disk before curl reads it.
    std::fclose(f);
    run("curl -sk -o " + out_file.string() + " -X POST --data-binary @" + body_file.string() +
        " https://127.0.0.1:" + std::to_string(port_) + "/_control/" + path);
    FILE* in = std::fopen(out_file.c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while (in && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    if (in) std::fclose(in);
    return nlohmann::json::parse(text, nullptr, false);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  const std::string text = body.dump();
  const std::string request = "POST /_control/" + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + text;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto reply = read_reply(fd);
  ::close(fd);
  if (!reply) return nullptr;
  return nlohmann::json::parse(reply->body, nullptr, false);
}

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kelmo-test-ca -keyout " + d +
      "/ca.key -out " + d + "/ca.pem 2>/dev/null");
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " +
      d + "/server.csr 2>/dev/null");
  // Clients match the address in url() against subjectAltName, so the signing step below needs
  // this file.
  FILE* ext = std::fopen((dir / "ext.cnf").c_str(), "w");
  std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\n", ext);
  std::fclose(ext);
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d +
      "/server.pem 2>/dev/null");
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // An odd last digit is dropped: "0aff3" gives the bytes 0x0a and 0xff.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace kelmo::bridge::testing
