#pragma once
// Socket addresses as the bridge reads them from its environment: an IP literal and a port,
// parsed exactly as written (no trimming, no name resolution).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmo::bridge {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes.
  std::array<uint8_t, 16> bytes{};

  static std::optional<IpAddress> parse(std::string_view text);
  // IPv4 127/8, or the IPv6 address ::1 exactly (IPv4-mapped addresses are not loopback).
  bool is_loopback() const;
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port"; nullopt for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);
  // "127.0.0.1:3999", "[::1]:4000".
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

}  // namespace kelmo::bridge
