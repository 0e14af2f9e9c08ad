/*
 * Builds the TLS contexts that connections share, and prepares and explains the certificate check
 * of a single connection. Client and server setup both start from new_context, which fixes the
 * protocol floor; one then adds trust roots, the other a certificate and its key, and the result
 * is wrapped in a shared TlsContext. expect_peer works on one connection's SSL and has to run
 * before its handshake, while describe_tls_failure reads the same SSL after a failed one. Errors
 * are returned as NetError text, not thrown.
 */
#include "kelmo/net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "error_text.h"
#include "tls_impl.h"

namespace kelmo::net {

namespace ssl = boost::asio::ssl;

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting through unique_ptr needs Impl to be a complete type, which
// tls_impl.h makes it.
TlsContext::~TlsContext() = default;

namespace {

std::string openssl_reason() {
  // Takes the oldest entry of this thread's OpenSSL error queue and then drops the rest, so a
  // later failure is not explained by a leftover.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown tls error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? detail::lower_first(reason) : "tls error " + std::to_string(code);
}

zuvo::Result<std::unique_ptr<TlsContext::Impl>, NetError> new_context(ssl::context::method method) {
  try {
    auto impl = std::make_unique<TlsContext::Impl>(method);
    SSL_CTX* native = impl->context.native_handle();
    // The method passed in negotiates the version, so this floor is what refuses TLS 1.0 and 1.1.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
      return NetError{"cannot set up tls: " + openssl_reason()};
    }
    impl->context.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    return impl;
  } catch (const std::exception& error) {
    return NetError{"cannot set up tls: " + detail::lower_first(error.what())};
  }
}

}  // namespace

zuvo::Result<std::shared_ptr<TlsContext>, NetError> make_client_tls_context(
    const ClientTlsOptions& options) {
  auto impl = new_context(ssl::context::tls_client);
  if (!impl) return impl.error();
  auto& context = (*impl)->context;
  boost::system::error_code ec;
  // OpenSSL clients do not verify by default; with this mode a certificate that fails the check
  // ends the handshake.
  context.set_verify_mode(ssl::verify_peer, ec);
  // Reads SSL_CERT_FILE and SSL_CERT_DIR now, falling back to the system store.
  if (!ec) context.set_default_verify_paths(ec);
  if (ec) return NetError{"cannot set up tls: " + detail::describe(ec)};
  if (!options.extra_ca_file.empty()) {
    // Adds to the roots loaded above and does not replace them, so publicly signed servers still
    // verify.
    context.load_verify_file(options.extra_ca_file, ec);
    if (ec) {
      return NetError{"cannot load ca file " + options.extra_ca_file + ": " + detail::describe(ec)};
    }
  }
  return std::make_shared<TlsContext>(std::move(*impl));
}

zuvo::Result<std::shared_ptr<TlsContext>, NetError> default_client_tls_context() {
  static std::mutex mutex;
  static std::shared_ptr<TlsContext> context;
  // Held while the context is built, so concurrent first callers wait and then share one context.
  // A failure is not stored, and the next call tries again.
  std::lock_guard lock(mutex);
  if (context) return context;
  auto made = make_client_tls_context();
  if (!made) return made.error();
  context = *made;
  return context;
}

zuvo::Result<std::shared_ptr<TlsContext>, NetError> make_server_tls_context(
    const std::string& cert_chain_file, const std::string& key_file) {
  auto impl = new_context(ssl::context::tls_server);
  if (!impl) return impl.error();
  auto& context = (*impl)->context;
  boost::system::error_code ec;
  context.use_certificate_chain_file(cert_chain_file, ec);
  if (ec) {
    return NetError{"cannot load certificate " + cert_chain_file + ": " + detail::describe(ec)};
  }
  context.use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return NetError{"cannot load private key " + key_file + ": " + detail::describe(ec)};
  // Needs both the certificate and the key loaded. A mismatch is reported at setup instead of
  // surfacing in later handshakes.
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    return NetError{"private key " + key_file + " does not match certificate " + cert_chain_file};
  }
  return std::make_shared<TlsContext>(std::move(*impl));
}

namespace detail {

zuvo::Result<void, NetError> expect_peer(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An IP literal is matched against the certificate's IP addresses and never sent as SNI.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return {};
  // The failed IP parse may have queued an error, which openssl_reason would otherwise report for
  // a later step.
  ERR_clear_error();
  // "*.example.org" in a certificate still matches, but "w*.example.org" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return NetError{"cannot use host name " + host + " for tls: " + openssl_reason()};
  }
  return {};
}

std::string describe_tls_failure(SSL* ssl, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return describe(ec);
}

}  // namespace detail
}  // namespace kelmo::net
