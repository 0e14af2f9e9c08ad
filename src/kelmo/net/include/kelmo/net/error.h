#pragma once
// The one error type of the network library: a lower-case, human-readable message that already
// says what failed and what the operating system or the TLS library reported.

#include <string>

namespace kelmo::net {

struct NetError {
  std::string message;
};

}  // namespace kelmo::net
