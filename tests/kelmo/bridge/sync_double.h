#pragma once
// The stand-in sync server (sync_double.py) as a child process of a test, steered through its
// control routes.

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kelmo::bridge::testing {

class SyncDouble {
 public:
  struct Options {
    int port = 0;                               // 0: any free port
    std::optional<std::filesystem::path> cert;  // with key: https and wss
    std::optional<std::filesystem::path> key;
  };
  explicit SyncDouble(Options options);
  SyncDouble() : SyncDouble(Options{}) {}
  ~SyncDouble();
  SyncDouble(const SyncDouble&) = delete;
  SyncDouble& operator=(const SyncDouble&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with a certificate).
  std::string url() const;
  // POST /_control/<path> with `body`; the JSON answer (null when the double is gone).
  nlohmann::json control(const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object());
  // The requests received so far, oldest first, each {"method","path","headers","body_hex"}.
  nlohmann::json requests() { return control("requests"); }
  // Stops the process at once (SIGKILL), as a server that goes away.
  void kill();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost it
// signed, made with the openssl command in `dir`.
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// The bytes of a hex text.
std::string from_hex(const std::string& hex);

}  // namespace kelmo::bridge::testing
