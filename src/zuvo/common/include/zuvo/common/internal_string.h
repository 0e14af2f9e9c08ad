#pragma once
// InternalString: the string type of map keys, root-container names and style keys.
//
// Eight bytes. Strings of up to 7 bytes live inline; longer ones are interned in one process-wide
// table and shared by reference count, so equal long strings share one allocation and compare by
// pointer. It compares, hashes and orders exactly like the text it holds.
//
//   inline:   byte 0 = (len << 1) | 1, bytes 1..7 = the text
//   interned: a pointer to the shared entry (always even)

#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace zuvo {

class InternalString {
 public:
  static constexpr std::size_t kMaxInline = 7;

  InternalString() noexcept { set_inline({}); }
  InternalString(std::string_view text);  // NOLINT: implicit on purpose, keys come from text
  InternalString(const std::string& text) : InternalString(std::string_view(text)) {}
  InternalString(const char* text) : InternalString(std::string_view(text)) {}

  InternalString(const InternalString& other) noexcept : rep_(other.rep_) { retain(); }
  InternalString(InternalString&& other) noexcept : rep_(other.rep_) { other.set_inline({}); }
  InternalString& operator=(const InternalString& other) noexcept {
    if (this != &other) {
      other.retain();
      release();
      rep_ = other.rep_;
    }
    return *this;
  }
  InternalString& operator=(InternalString&& other) noexcept {
    if (this != &other) {
      release();
      rep_ = other.rep_;
      other.set_inline({});
    }
    return *this;
  }
  ~InternalString() { release(); }

  std::string_view view() const noexcept {
    if (is_inline()) {
      return std::string_view(reinterpret_cast<const char*>(&rep_) + 1, (rep_ & 0xff) >> 1);
    }
    const Entry* e = entry();
    return std::string_view(e->text(), e->size);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return rep_ == kEmptyInline; }
  bool is_inline() const noexcept { return (rep_ & 1) != 0; }

  std::size_t hash() const noexcept {
    return is_inline() ? std::hash<std::string_view>{}(view()) : entry()->hash;
  }

  // InternalString("text"), the text escaped as in a string's debug form.
  std::string debug_string() const;

  friend bool operator==(const InternalString& a, const InternalString& b) noexcept {
    // Lengths decide the form, and live interned entries are unique per text.
    return a.rep_ == b.rep_;
  }
  friend bool operator==(const InternalString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend std::strong_ordering operator<=>(const InternalString& a,
                                          const InternalString& b) noexcept {
    if (a.rep_ == b.rep_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const InternalString& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }

  // Number of live interned entries (for tests and diagnostics).
  static std::size_t interned_count();

 private:
  // The text's bytes follow the entry in the same allocation.
  struct Entry {
    mutable std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    std::size_t hash;
    const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };
  friend struct InternTable;

  static constexpr std::uint64_t kEmptyInline = 1;

  void set_inline(std::string_view text) noexcept {
    unsigned char bytes[8] = {};
    bytes[0] = static_cast<unsigned char>((text.size() << 1) | 1);
    if (!text.empty()) std::memcpy(bytes + 1, text.data(), text.size());
    std::memcpy(&rep_, bytes, 8);
  }
  const Entry* entry() const noexcept { return reinterpret_cast<const Entry*>(rep_); }
  void retain() const noexcept {
    if (!is_inline()) entry()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (!is_inline()) release_entry(reinterpret_cast<Entry*>(rep_));
  }
  static void release_entry(Entry* e) noexcept;

  static_assert(std::endian::native == std::endian::little,
                "the inline tag must be the pointer's low byte");
  static_assert(sizeof(void*) == 8);

  std::uint64_t rep_;
};

std::ostream& operator<<(std::ostream& os, const InternalString& s);

struct InternalStringHash {
  using is_transparent = void;
  std::size_t operator()(const InternalString& s) const noexcept { return s.hash(); }
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

}  // namespace zuvo

template <>
struct std::hash<zuvo::InternalString> : zuvo::InternalStringHash {};
