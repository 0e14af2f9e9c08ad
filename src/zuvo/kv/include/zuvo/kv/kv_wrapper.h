#pragma once
// A MemKvStore behind a mutex, for the document state's container table.

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "zuvo/kv/mem_kv_store.h"

namespace zuvo::kv {

class KvWrapper {
 public:
  explicit KvWrapper(SsTableOptions options = {}) : store_(options) {}
  KvWrapper(const KvWrapper& other);
  KvWrapper& operator=(const KvWrapper&) = delete;

  Result<std::optional<Bytes>, ZuvoError> get(ByteView key) const;
  Result<bool, ZuvoError> contains_key(ByteView key) const;
  Result<void, ZuvoError> insert(ByteView key, ByteView value);
  void remove(ByteView key);
  // Sets every entry; stops at the first key the store refuses.
  Result<void, ZuvoError> set_all(const std::vector<KvEntry>& entries);
  // Removes every live key not in `keys`.
  Result<void, ZuvoError> retain_keys(const std::set<Bytes, BytesLess>& keys);
  Result<Bytes, ZuvoError> export_all();
  Result<void, ZuvoError> import_all(ByteView bytes);

  // Runs f(MemKvStore&) under the lock, for several steps that must stay together.
  template <typename F>
  decltype(auto) with_kv(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(store_);
  }
  template <typename F>
  decltype(auto) with_kv(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(store_));
  }

 private:
  mutable std::mutex mutex_;
  MemKvStore store_;
};

}  // namespace zuvo::kv
