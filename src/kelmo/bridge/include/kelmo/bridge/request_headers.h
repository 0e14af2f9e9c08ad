#pragma once
// The header rules shared by every route: bearer token, window id, JSON content type and the
// cross-origin predicate. Plain functions over header text, independent of the HTTP library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmo::bridge {

// Visible ASCII (0x20..0x7E) and horizontal tab only: what a header value must hold to be read
// as text at all.
bool is_header_text(std::string_view value);

// `token` absent: always authorized. Otherwise the first authorization header must be exactly
// "Bearer " followed by the token, byte for byte; compared in constant time.
bool is_authorized(const std::string* token, const std::optional<std::string_view>& header);

// "x-kelmo-window-id": an unsigned 32-bit decimal with an optional leading '+'; anything else
// means no window id.
std::optional<uint32_t> parse_window_id(const std::optional<std::string_view>& header);

// "application/json" (parameters allowed) or any application subtype with a "+json" suffix.
bool is_json_content_type(const std::optional<std::string_view>& header);

// An http(s) origin whose host is localhost or a loopback IP literal; the port is not checked.
bool is_allowed_origin(std::string_view origin);

// A Host header naming this machine: "localhost" in any letter case or a loopback IP address
// (IPv6 in brackets), with any port or none. A bridge on loopback serves nothing else, so that a
// web page whose domain its owner points at 127.0.0.1 cannot read it (DNS rebinding).
bool is_allowed_host(std::string_view host);

}  // namespace kelmo::bridge
