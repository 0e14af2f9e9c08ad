#pragma once
// ContainerType and ContainerID: how the containers of a document are named.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo/common/error.h"
#include "zuvo/common/hash.h"
#include "zuvo/common/id.h"
#include "zuvo/common/internal_string.h"
#include "zuvo/common/result.h"

namespace zuvo {

class ZuvoValue;

enum class ContainerKind : std::uint8_t {
  Map = 0,
  List = 1,
  Text = 2,
  Tree = 3,
  MovableList = 4,
  Counter = 5,
  Unknown = 6,  // any other code, written by a newer engine: carried, never interpreted
};

// The kind of a container, as its one-byte code (0..=127). Codes 0..5 are the known kinds; any
// other code is an unknown kind whose raw code is kept.
class ContainerType {
 public:
  static const ContainerType Map;
  static const ContainerType List;
  static const ContainerType Text;
  static const ContainerType Tree;
  static const ContainerType MovableList;
  static const ContainerType Counter;

  constexpr ContainerType() = default;  // Map
  // Codes 0..=127; 6..=127 become unknown kinds that keep the code. Codes with bit 7 set do not
  // name a kind (the byte form uses that bit for the root flag).
  static constexpr std::optional<ContainerType> try_from_code(std::uint8_t code) {
    if (code > 0x7f) return std::nullopt;
    return ContainerType(code);
  }
  // For codes known to be valid; bit 7 is dropped.
  static constexpr ContainerType from_code(std::uint8_t code) {
    return ContainerType(static_cast<std::uint8_t>(code & 0x7f));
  }

  constexpr std::uint8_t code() const { return code_; }
  constexpr ContainerKind kind() const {
    return code_ <= 5 ? static_cast<ContainerKind>(code_) : ContainerKind::Unknown;
  }
  constexpr bool is_unknown() const { return code_ > 5; }

  // "Map", "List", "Text", "Tree", "MovableList", "Counter" or "Unknown({code})".
  std::string name() const;
  // Parses a text name back; nullopt for anything else.
  static std::optional<ContainerType> from_name(std::string_view name);

  // The value of a container that holds nothing yet. Asking an unknown kind is a programming
  // error (asserted); release builds get Null.
  ZuvoValue default_value() const;

  friend constexpr bool operator==(ContainerType, ContainerType) = default;
  friend constexpr auto operator<=>(ContainerType, ContainerType) = default;

 private:
  constexpr explicit ContainerType(std::uint8_t code) : code_(code) {}
  std::uint8_t code_ = 0;
};

inline constexpr ContainerType ContainerType::Map{0};
inline constexpr ContainerType ContainerType::List{1};
inline constexpr ContainerType ContainerType::Text{2};
inline constexpr ContainerType ContainerType::Tree{3};
inline constexpr ContainerType ContainerType::MovableList{4};
inline constexpr ContainerType ContainerType::Counter{5};

std::ostream& operator<<(std::ostream& os, ContainerType t);

// Names one container: a Root (name and kind; exists in every document) or a Normal container
// (created by the operation whose ID is peer and counter).
//
// Byte form:
//   Normal: [kind code] [peer: u64 LE] [counter: i32 LE]                       (13 bytes)
//   Root:   [kind code | 0x80] [name length: LEB128] [name: UTF-8 bytes]
// Text form: "cid:root-{name}:{Type}" or "cid:{counter}@{peer}:{Type}".
class ContainerID {
 public:
  ContainerID() = default;  // the root Map with an empty name; only as a placeholder

  static ContainerID root(InternalString name, ContainerType type) {
    ContainerID c;
    c.name_ = std::move(name);
    c.type_ = type;
    c.is_root_ = true;
    return c;
  }
  static ContainerID normal(PeerID peer, Counter counter, ContainerType type) {
    ContainerID c;
    c.peer_ = peer;
    c.counter_ = counter;
    c.type_ = type;
    c.is_root_ = false;
    return c;
  }
  static ContainerID normal(ID id, ContainerType type) { return normal(id.peer, id.counter, type); }

  bool is_root() const { return is_root_; }
  bool is_normal() const { return !is_root_; }
  ContainerType container_type() const { return type_; }
  // Root only.
  const InternalString& name() const { return name_; }
  // Normal only.
  PeerID peer() const { return peer_; }
  Counter counter() const { return counter_; }
  ID id() const { return ID(peer_, counter_); }

  std::vector<std::uint8_t> to_bytes() const;
  void append_bytes(std::vector<std::uint8_t>& out) const;
  // Decodes the byte form; trailing bytes after the id are ignored. Malformed input gives a
  // DecodeError.
  static Result<ContainerID, ZuvoError> from_bytes(std::span<const std::uint8_t> bytes);

  std::string to_string() const;
  // Parses the text form; a DecodeError for anything else.
  static Result<ContainerID, ZuvoError> from_string(std::string_view text);
  // Root("name" Map) or Normal(Text 12@7).
  std::string debug_string() const;

  // Root names must not contain '/' or NUL.
  static bool is_valid_root_name(std::string_view name);

  std::size_t hash() const noexcept {
    std::size_t h =
        is_root_ ? name_.hash() : hash_mix(peer_ ^ static_cast<std::uint32_t>(counter_));
    return hash_combine(h, (static_cast<std::size_t>(type_.code()) << 1) | (is_root_ ? 1 : 0));
  }

  friend bool operator==(const ContainerID& a, const ContainerID& b) {
    if (a.is_root_ != b.is_root_ || a.type_ != b.type_) return false;
    return a.is_root_ ? a.name_ == b.name_ : (a.peer_ == b.peer_ && a.counter_ == b.counter_);
  }
  // Roots before normals; roots by name, then kind; normals by peer, counter, then kind.
  friend std::strong_ordering operator<=>(const ContainerID& a, const ContainerID& b);

 private:
  InternalString name_;
  PeerID peer_ = 0;
  Counter counter_ = 0;
  ContainerType type_;
  bool is_root_ = true;
};

std::ostream& operator<<(std::ostream& os, const ContainerID& id);

struct ContainerIDHash {
  std::size_t operator()(const ContainerID& id) const noexcept { return id.hash(); }
};

}  // namespace zuvo

template <>
struct std::hash<zuvo::ContainerID> : zuvo::ContainerIDHash {};
