#pragma once
// Turning Asio, Beast and OpenSSL error codes into the library's lower-case messages.

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace kelmo::net::detail {

// "Connection refused" -> "connection refused"; "SSL routines" stays as it is.
std::string lower_first(std::string_view text);

// The error code's own message, lower-cased as above, with the common end-of-stream codes
// phrased for people.
std::string describe(const boost::system::error_code& ec);

}  // namespace kelmo::net::detail
