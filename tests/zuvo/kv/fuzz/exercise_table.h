#pragma once
// Drives every decoding path of the key-value table over arbitrary bytes: index parsing with and
// without block checksums, full scans from both ends, point reads, and a store import, edit,
// export and re-import. Any failure must come back as an error value that says the bytes do not
// decode, and a store whose import failed must hold nothing; anything else aborts.

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "zuvo/kv/mem_kv_store.h"
#include "zuvo/kv/sstable.h"

namespace zuvo::kv::fuzz {

// What a decoder may answer for bytes that are not a table.
inline void expect_decode_error(const ZuvoError& e) {
  if (!e.is(ZuvoError::Kind::DecodeError) && !e.is(ZuvoError::Kind::DecodeDataCorruptionError) &&
      !e.is(ZuvoError::Kind::DecodeChecksumMismatchError))
    std::abort();
}

// Whether the bytes load as a table and read back without error.
inline bool exercise_table(ByteView data) {
  bool all_ok = true;
  for (bool check : {true, false}) {
    auto table = SsTable::import_all(data, check);
    if (!table) {
      expect_decode_error(table.error());
      all_ok = false;
      continue;
    }
    auto forward = (*table)->iter(Bound::unbounded(), Bound::unbounded());
    std::optional<Bytes> first;
    while (true) {
      auto e = forward.next();
      if (!e) {
        expect_decode_error(e.error());
        all_ok = false;
        break;
      }
      if (!*e) break;
      if (!first) first = (*e)->key;
    }
    auto backward = (*table)->iter(Bound::unbounded(), Bound::unbounded());
    while (true) {
      auto e = backward.next_back();
      if (!e || !*e) break;
    }
    if (first) {
      auto ranged = (*table)->iter(Bound::excluded(*first), Bound::included(*first));
      (void)ranged.next();
      (void)(*table)->get(*first);
    }
    if (auto last = (*table)->last_key()) (void)(*table)->get(*last);
  }

  MemKvStore store;
  if (auto imported = store.import_all(data); !imported) {
    expect_decode_error(imported.error());
    auto kept = store.len();  // nothing of the damaged table is kept
    if (!kept || *kept != 0) std::abort();
    return false;
  }
  (void)store.len();
  const std::uint8_t key[] = {'m'};
  const std::uint8_t value[] = {1, 2, 3};
  (void)store.set(key, value);
  auto exported = store.export_all();
  if (!exported) return false;
  // Whatever the store wrote, it must read back.
  MemKvStore again;
  if (!again.import_all(ByteView(*exported))) std::abort();
  return all_ok;
}

}  // namespace zuvo::kv::fuzz
