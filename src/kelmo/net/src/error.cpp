/*
 * Maps the usual early ends of a connection to fixed phrases and passes on the category's own
 * message, first letter lowered, for the rest.
 */
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "error_text.h"

namespace kelmo::net::detail {

std::string lower_first(std::string_view text) {
  std::string out(text);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // A capital second letter marks an acronym, which is left alone; 'C' (67) becomes 'c' (99).
  if (!out.empty() && upper(out[0]) && (out.size() == 1 || !upper(out[1]))) {
    out[0] = static_cast<char>(out[0] + 32);
  }
  return out;
}

std::string describe(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  if (ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream) {
    return "connection closed by the peer";
  }
  if (ec == boost::beast::http::error::partial_message) {
    return "connection closed before the end of the message";
  }
  if (ec == asio::ssl::error::stream_truncated) {
    return "connection closed without a tls close notification";
  }
  // A code without a text still gives a usable message: value 7 of category "x" reads "x error 7".
  auto message = ec.message();
  if (message.empty())
    message = ec.category().name() + std::string(" error ") + std::to_string(ec.value());
  return lower_first(message);
}

}  // namespace kelmo::net::detail
