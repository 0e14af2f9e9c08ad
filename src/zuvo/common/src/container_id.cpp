// ContainerID byte form:
//
//   Normal (13 bytes):  [kind code 0x00..0x7F] [peer: u64 LE] [counter: i32 LE]
//   Root:               [kind code | 0x80] [name length: unsigned LEB128] [name: UTF-8]
//
// The little-endian Normal form differs on purpose from the big-endian 12-byte ID form.

#include "zuvo/common/container_id.h"

#include <cassert>
#include <charconv>

#include "zuvo/common/debug_format.h"
#include "zuvo/common/utf8.h"
#include "zuvo/common/value.h"

namespace zuvo {

namespace {

// The position in this table is the type code: name() indexes it with code_, and from_name() turns
// a matching index back into a code. Reordering entries would change what stored codes mean, and
// adding one also means raising the bounds 5 and 6 used below.
constexpr std::string_view kNames[] = {"Map", "List", "Text", "Tree", "MovableList", "Counter"};

}  // namespace

std::string ContainerType::name() const {
  // Codes past the table keep their number in the text, so code 9 gives "Unknown(9)", which
  // from_name() reads back as 9.
  if (code_ <= 5) return std::string(kNames[code_]);
  return "Unknown(" + std::to_string(code_) + ")";
}

std::optional<ContainerType> ContainerType::from_name(std::string_view name) {
  for (std::uint8_t i = 0; i <= 5; ++i) {
    if (name == kNames[i]) return ContainerType(i);
  }
  constexpr std::string_view kPrefix = "Unknown(";
  // The size test requires at least one character between the parentheses, so "Unknown()" falls
  // through to nullopt.
  if (name.size() > kPrefix.size() + 1 && name.substr(0, kPrefix.size()) == kPrefix &&
      name.back() == ')') {
    auto digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 1);
    unsigned code = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // The number must fill the whole gap, so "Unknown(9x)" is refused. Codes 0 to 5 are refused
    // because they have names, and codes above 0x7f because the byte form uses bit 7 as the root
    // flag.
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && code >= 6 &&
        code <= 0x7f) {
      return ContainerType(static_cast<std::uint8_t>(code));
    }
  }
  return std::nullopt;
}

ZuvoValue ContainerType::default_value() const {
  switch (kind()) {
    case ContainerKind::Map:
      return ZuvoValue(ZuvoMapValue{});
    case ContainerKind::List:
    case ContainerKind::Tree:
    case ContainerKind::MovableList:
      return ZuvoValue(ZuvoListValue{});
    case ContainerKind::Text:
      return ZuvoValue(std::string());
    case ContainerKind::Counter:
      // The literal has to be a double; an integer 0 would pick the integral constructor and yield
      // an I64 value.
      return ZuvoValue(0.0);
    case ContainerKind::Unknown:
      break;
  }
  // Debug builds stop here, while builds with NDEBUG go on and return Null.
  assert(false && "an unknown container kind has no initial value");
  return ZuvoValue();
}

std::ostream& operator<<(std::ostream& os, ContainerType t) { return os << t.name(); }

void ContainerID::append_bytes(std::vector<std::uint8_t>& out) const {
  if (is_root_) {
    // Bit 7 marks a root, which leaves seven bits for the code.
    out.push_back(static_cast<std::uint8_t>(type_.code() | 0x80));
    std::string_view name = name_.view();
    std::uint64_t len = name.size();
    // Writes seven bits at a time, lowest first, with bit 7 set while more follow: 300 becomes
    // 0xAC 0x02. The test comes last so that an empty name still writes one zero byte.
    do {
      auto byte = static_cast<std::uint8_t>(len & 0x7f);
      len >>= 7;
      if (len != 0) byte |= 0x80;
      out.push_back(byte);
    } while (len != 0);
    out.insert(out.end(), name.begin(), name.end());
    return;
  }
  out.push_back(type_.code());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(peer_ >> (8 * i)));
  // Going through unsigned keeps the two's complement bits, so -1 is written as four 0xFF bytes.
  auto c = static_cast<std::uint32_t>(counter_);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
}

std::vector<std::uint8_t> ContainerID::to_bytes() const {
  std::vector<std::uint8_t> out;
  // Exact for root names up to 127 bytes; longer ones need more length bytes, and the vector may
  // grow.
  out.reserve(is_root_ ? 2 + name_.size() : 13);
  append_bytes(out);
  return out;
}

// Reads one id from the front of the span. Bytes after it are ignored in both forms, and the
// number consumed is not reported.
Result<ContainerID, ZuvoError> ContainerID::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ZuvoError::DecodeError("Empty container id bytes");
  std::uint8_t first = bytes[0];
  ContainerType type = ContainerType::from_code(first & 0x7f);
  if ((first & 0x80) == 0) {
    if (bytes.size() < 13) {
      return ZuvoError::DecodeError(
          "Invalid container id bytes. Expected at least 13 bytes but got " +
          std::to_string(bytes.size()) + " bytes");
    }
    PeerID peer = 0;
    // Each byte is widened before the shift, since shifting a promoted int by up to 56 bits would
    // be undefined.
    for (int i = 0; i < 8; ++i) peer |= static_cast<PeerID>(bytes[1 + i]) << (8 * i);
    std::uint32_t c = 0;
    for (int i = 0; i < 4; ++i) c |= static_cast<std::uint32_t>(bytes[9 + i]) << (8 * i);
    return normal(peer, static_cast<Counter>(c), type);
  }
  // Root: LEB128 length, at most 10 bytes for a 64-bit value.
  std::uint64_t len = 0;
  std::size_t pos = 1;
  for (int shift = 0;; shift += 7) {
    if (pos >= bytes.size())
      return ZuvoError::DecodeError("Invalid container id: truncated name length");
    std::uint8_t b = bytes[pos++];
    // At shift 63 only the lowest bit still fits into 64 bits, so a tenth byte with a higher
    // payload bit is refused. The check below refuses an eleventh byte, which keeps the shift in
    // range.
    if (shift == 63 && (b & 0x7e) != 0) {
      return ZuvoError::DecodeError("Invalid container id: name length overflow");
    }
    len |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
    if (shift == 63) return ZuvoError::DecodeError("Invalid container id: name length overflow");
  }
  // Subtracting avoids the wraparound that pos + len could have with a huge length. The loop
  // leaves pos no larger than the span size, so the subtraction cannot underflow.
  if (len > bytes.size() - pos) {
    return ZuvoError::DecodeError("Invalid container id: name length " + std::to_string(len) +
                                  " exceeds the " + std::to_string(bytes.size() - pos) +
                                  " remaining bytes");
  }
  std::string_view name(reinterpret_cast<const char*>(bytes.data() + pos),
                        static_cast<std::size_t>(len));
  if (!is_valid_utf8(name)) {
    return ZuvoError::DecodeError("Invalid container id: root name is not valid UTF-8");
  }
  return root(InternalString(name), type);
}

std::string ContainerID::to_string() const {
  if (is_root_) return "cid:root-" + name_.str() + ":" + type_.name();
  return "cid:" + std::to_string(counter_) + "@" + std::to_string(peer_) + ":" + type_.name();
}

Result<ContainerID, ZuvoError> ContainerID::from_string(std::string_view text) {
  auto fail = [&] {
    return ZuvoError::DecodeError("Invalid container id text: " + std::string(text));
  };
  constexpr std::string_view kPrefix = "cid:";
  if (text.substr(0, kPrefix.size()) != kPrefix) return fail();
  // The last colon splits off the type, so a root name may hold colons: "cid:root-a:b:Map" gives
  // the name "a:b" and type Map.
  auto colon = text.rfind(':');
  // With no second colon, rfind lands on the prefix's own colon at index 3, which is below 4.
  if (colon < kPrefix.size()) return fail();
  auto type = ContainerType::from_name(text.substr(colon + 1));
  if (!type) return fail();
  auto body = text.substr(kPrefix.size(), colon - kPrefix.size());
  constexpr std::string_view kRoot = "root-";
  if (body.substr(0, kRoot.size()) == kRoot) {
    return root(InternalString(body.substr(kRoot.size())), *type);
  }
  auto id = ID::parse(body);
  if (!id) return fail();
  return normal(*id, *type);
}

std::string ContainerID::debug_string() const {
  if (is_root_) return "Root(" + debug_quote(name_.view()) + " " + type_.name() + ")";
  return "Normal(" + type_.name() + " " + id().to_string() + ")";
}

bool ContainerID::is_valid_root_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Roots sort before normal ids. Within a form, the name, or the peer and then the counter, decides
// first, and the type only breaks ties.
std::strong_ordering operator<=>(const ContainerID& a, const ContainerID& b) {
  if (a.is_root_ != b.is_root_)
    return a.is_root_ ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.is_root_) {
    if (auto c = a.name_ <=> b.name_; c != 0) return c;
  } else {
    if (auto c = a.peer_ <=> b.peer_; c != 0) return c;
    if (auto c = a.counter_ <=> b.counter_; c != 0) return c;
  }
  return a.type_ <=> b.type_;
}

std::ostream& operator<<(std::ostream& os, const ContainerID& id) { return os << id.to_string(); }

}  // namespace zuvo
