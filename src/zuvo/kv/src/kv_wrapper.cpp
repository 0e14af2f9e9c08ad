/*
 * Puts one mutex around a MemKvStore: the operations below take the lock, forward to the store and
 * release it on return. Because the lock covers a whole call, a batch such as set_all() or
 * retain_keys() looks like a single step to other callers of these methods.
 */
#include "zuvo/kv/kv_wrapper.h"

namespace zuvo::kv {

KvWrapper::KvWrapper(const KvWrapper& other)
    : store_(other.with_kv([](const MemKvStore& s) { return s.clone_store(); })) {}

Result<std::optional<Bytes>, ZuvoError> KvWrapper::get(ByteView key) const {
  std::lock_guard lock(mutex_);
  return store_.get(key);
}

Result<bool, ZuvoError> KvWrapper::contains_key(ByteView key) const {
  std::lock_guard lock(mutex_);
  return store_.contains_key(key);
}

Result<void, ZuvoError> KvWrapper::insert(ByteView key, ByteView value) {
  std::lock_guard lock(mutex_);
  return store_.set(key, value);
}

void KvWrapper::remove(ByteView key) {
  std::lock_guard lock(mutex_);
  store_.remove(key);
}

Result<void, ZuvoError> KvWrapper::set_all(const std::vector<KvEntry>& entries) {
  std::lock_guard lock(mutex_);
  // The first key that set() refuses ends the loop, and the entries before it stay written.
  for (const KvEntry& e : entries) ZUVO_TRY(store_.set(e.key, e.value));
  return {};
}

Result<void, ZuvoError> KvWrapper::retain_keys(const std::set<Bytes, BytesLess>& keys) {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> doomed;
  MergeIterator it = store_.scan(Bound::unbounded(), Bound::unbounded());
  while (true) {
    ZUVO_ASSIGN_OR_RETURN(std::optional<KvEntry> entry, it.next());
    if (!entry) break;
    if (!keys.contains(entry->key)) doomed.push_back(std::move(entry->key));
  }
  // Removal waits for the end of the scan because remove() writes to the map the iterator walks; a
  // failed read also returns before anything is removed.
  for (const Bytes& key : doomed) store_.remove(key);
  return {};
}

Result<Bytes, ZuvoError> KvWrapper::export_all() {
  std::lock_guard lock(mutex_);
  return store_.export_all();
}

Result<void, ZuvoError> KvWrapper::import_all(ByteView bytes) {
  std::lock_guard lock(mutex_);
  return store_.import_all(bytes);
}

}  // namespace zuvo::kv
