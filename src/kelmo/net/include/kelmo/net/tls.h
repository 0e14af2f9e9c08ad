#pragma once
// TLS contexts. A client context speaks TLS 1.2 or later, verifies the peer against the system
// trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR) plus an optional extra CA file, and
// each connection checks the host name or IP address of its URL. A server context serves one
// certificate chain and key from PEM files.

#include <memory>
#include <string>

#include "kelmo/net/error.h"
#include "zuvo/common/result.h"

namespace kelmo::net {

class TlsContext {
 public:
  struct Impl;
  explicit TlsContext(std::unique_ptr<Impl> impl);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct ClientTlsOptions {
  // PEM file of certificates trusted besides the system store; empty for none.
  std::string extra_ca_file;
};

zuvo::Result<std::shared_ptr<TlsContext>, NetError> make_client_tls_context(
    const ClientTlsOptions& options = {});

// The process-wide client context, created with default options on first use.
zuvo::Result<std::shared_ptr<TlsContext>, NetError> default_client_tls_context();

// TLS 1.2 or later; `cert_chain_file` holds the server certificate first, then intermediates.
zuvo::Result<std::shared_ptr<TlsContext>, NetError> make_server_tls_context(
    const std::string& cert_chain_file, const std::string& key_file);

}  // namespace kelmo::net
