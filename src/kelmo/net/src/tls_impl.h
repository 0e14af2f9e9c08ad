#pragma once
// The Asio side of TlsContext, for the library's own sources only.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>

#include "kelmo/net/error.h"
#include "kelmo/net/tls.h"
#include "zuvo/common/result.h"

namespace kelmo::net {

struct TlsContext::Impl {
  explicit Impl(boost::asio::ssl::context::method method) : context(method) {}
  boost::asio::ssl::context context;
};

namespace detail {

// SNI (for names only) and the peer check against the URL's host: its DNS name or IP address.
zuvo::Result<void, NetError> expect_peer(SSL* ssl, const std::string& host);

// Explains a failed handshake: the verification failure when there was one, else the TLS
// library's own reason.
std::string describe_tls_failure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace detail
}  // namespace kelmo::net
