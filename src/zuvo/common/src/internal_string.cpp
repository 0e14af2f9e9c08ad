#include "zuvo/common/internal_string.h"

#include <array>
#include <cassert>
#include <mutex>
#include <new>
#include <unordered_set>

#include "zuvo/common/debug_format.h"

namespace zuvo {

// The process-wide table of interned strings, sharded to keep lock contention low. An entry is
// found under its shard's lock and gains a reference only while its count is still positive; an
// entry whose count reached zero is being freed by its last holder and is replaced, never revived.
struct InternTable {
  using Entry = InternalString::Entry;

  struct EntryHash {
    using is_transparent = void;
    std::size_t operator()(const Entry* e) const noexcept { return e->hash; }
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct EntryEq {
    using is_transparent = void;
    static std::string_view text(const Entry* e) { return {e->text(), e->size}; }
    bool operator()(const Entry* a, const Entry* b) const noexcept { return a == b; }
    bool operator()(const Entry* a, std::string_view b) const noexcept { return text(a) == b; }
    bool operator()(std::string_view a, const Entry* b) const noexcept { return a == text(b); }
  };

  struct Shard {
    std::mutex mu;
    std::unordered_set<Entry*, EntryHash, EntryEq> entries;
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> shards;

  static InternTable& get() {
    // Never destroyed: strings held by static objects may be released after main returns.
    static InternTable* table = new InternTable();
    return *table;
  }
  Shard& shard_for(std::size_t hash) { return shards[(hash >> 7) % kShards]; }

  static Entry* make_entry(std::string_view text, std::size_t hash) {
    void* mem = ::operator new(sizeof(Entry) + text.size());
    auto* e = new (mem) Entry{{1}, static_cast<std::uint32_t>(text.size()), hash};
    std::memcpy(reinterpret_cast<char*>(e + 1), text.data(), text.size());
    return e;
  }
  static void free_entry(Entry* e) {
    e->~Entry();
    ::operator delete(static_cast<void*>(e));
  }

  Entry* intern(std::string_view text) {
    std::size_t hash = std::hash<std::string_view>{}(text);
    Shard& shard = shard_for(hash);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.entries.find(text);
    if (it != shard.entries.end()) {
      Entry* e = *it;
      std::uint32_t refs = e->refs.load(std::memory_order_relaxed);
      while (refs != 0) {
        if (e->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) return e;
      }
      // Dying entry: its last holder removes it unless it finds a successor in its place.
      shard.entries.erase(it);
    }
    Entry* e = make_entry(text, hash);
    shard.entries.insert(e);
    return e;
  }

  void release(Entry* e) {
    if (e->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Shard& shard = shard_for(e->hash);
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      auto it = shard.entries.find(e);
      if (it != shard.entries.end() && *it == e) shard.entries.erase(it);
    }
    free_entry(e);
  }

  std::size_t count() {
    std::size_t n = 0;
    for (Shard& s : shards) {
      std::lock_guard<std::mutex> lock(s.mu);
      n += s.entries.size();
    }
    return n;
  }
};

InternalString::InternalString(std::string_view text) {
  if (text.size() <= kMaxInline) {
    set_inline(text);
    return;
  }
  assert(text.size() <= UINT32_MAX);
  rep_ = reinterpret_cast<std::uint64_t>(InternTable::get().intern(text));
}

void InternalString::release_entry(Entry* e) noexcept { InternTable::get().release(e); }

std::size_t InternalString::interned_count() { return InternTable::get().count(); }

std::string InternalString::debug_string() const {
  return "InternalString(" + debug_quote(view()) + ")";
}

std::ostream& operator<<(std::ostream& os, const InternalString& s) { return os << s.view(); }

}  // namespace zuvo
