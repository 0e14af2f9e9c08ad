// Log file (log-<generation>.wal): a header, then records appended one after the other.
//
//   header, 24 bytes
//   +------------+-------------------+-------------+--------------------+
//   | "KSYNCLOG" | xxh32 (LE) of the | version u32 | generation u64 LE  |
//   | 8 bytes    | next 12 bytes     | LE, 1       |                    |
//   +------------+-------------------+-------------+--------------------+
//
//   record, 8 bytes + payload
//   +-------------------+-------------+--------------------------------+
//   | xxh32 (LE) of the | length u32  | payload: one engine update     |
//   | length and payload| LE          | stream, `length` bytes         |
//   +-------------------+-------------+--------------------------------+
//
// A crash can leave the last records torn (short, or with a checksum that fails). A bad record
// with a good record somewhere after it is damage in the middle instead.
//
// Snapshot file (snapshot-<generation>.zsnap), written whole to a temporary file and renamed:
//
//   +------------+-------------------+-------------+-------------------+------------------+
//   | "KSYNCSNP" | xxh32 (LE) of     | version u32 | generation u64 LE | payload: engine  |
//   | 8 bytes    | everything after  | LE, 1       |                   | snapshot envelope|
//   +------------+-------------------+-------------+-------------------+------------------+
//
// Every xxh32 uses the seed below.

#include "file_format.h"

#include <xxhash.h>

#include <cstring>

namespace kelmo::sync_server::file_format {

namespace {

constexpr char kLogMagic[8] = {'K', 'S', 'Y', 'N', 'C', 'L', 'O', 'G'};
constexpr char kSnapshotMagic[8] = {'K', 'S', 'Y', 'N', 'C', 'S', 'N', 'P'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kSeed = 0x4b53594e;  // "KSYN"

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t hash(const std::uint8_t* p, std::size_t n) { return XXH32(p, n, kSeed); }

// Whether a good record starts at `at`; its total length in *size.
bool record_at(std::span<const std::uint8_t> body, std::size_t at, std::size_t* size) {
  if (body.size() - at < kRecordHeaderBytes) return false;
  const std::uint8_t* p = body.data() + at;
  const std::uint32_t length = get_u32(p + 4);
  if (length > kMaxRecordBytes || length > body.size() - at - kRecordHeaderBytes) return false;
  if (hash(p + 4, 4 + std::size_t{length}) != get_u32(p)) return false;
  *size = kRecordHeaderBytes + length;
  return true;
}

}  // namespace

std::vector<std::uint8_t> log_header(std::uint64_t generation) {
  std::vector<std::uint8_t> out(kLogHeaderBytes);
  std::memcpy(out.data(), kLogMagic, 8);
  put_u32(out.data() + 12, kVersion);
  put_u64(out.data() + 16, generation);
  put_u32(out.data() + 8, hash(out.data() + 12, 12));
  return out;
}

std::optional<std::uint64_t> read_log_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kLogHeaderBytes) return std::nullopt;
  if (std::memcmp(bytes.data(), kLogMagic, 8) != 0) return std::nullopt;
  if (hash(bytes.data() + 12, 12) != get_u32(bytes.data() + 8)) return std::nullopt;
  if (get_u32(bytes.data() + 12) != kVersion) return std::nullopt;
  return get_u64(bytes.data() + 16);
}

void append_record(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
  const std::size_t at = out.size();
  out.resize(at + kRecordHeaderBytes + payload.size());
  std::uint8_t* p = out.data() + at;
  put_u32(p + 4, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(p + 8, payload.data(), payload.size());
  put_u32(p, hash(p + 4, 4 + payload.size()));
}

RecordScan scan_records(std::span<const std::uint8_t> body) {
  RecordScan scan;
  std::size_t at = 0;
  std::size_t size = 0;
  while (at < body.size() && record_at(body, at, &size)) {
    scan.payloads.push_back(body.subspan(at + kRecordHeaderBytes, size - kRecordHeaderBytes));
    at += size;
  }
  scan.valid_bytes = at;
  // A torn write leaves nothing good behind the bad record; anything good there means the bad
  // record lies in the middle of stored data.
  for (std::size_t next = at + 1; next < body.size(); ++next) {
    if (record_at(body, next, &size)) {
      scan.damaged_middle = true;
      break;
    }
  }
  return scan;
}

std::vector<std::uint8_t> snapshot_header(std::uint64_t generation,
                                          std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kSnapshotHeaderBytes);
  std::memcpy(out.data(), kSnapshotMagic, 8);
  put_u32(out.data() + 12, kVersion);
  put_u64(out.data() + 16, generation);
  XXH32_state_t* state = XXH32_createState();
  XXH32_reset(state, kSeed);
  XXH32_update(state, out.data() + 12, 12);
  XXH32_update(state, payload.data(), payload.size());
  put_u32(out.data() + 8, XXH32_digest(state));
  XXH32_freeState(state);
  return out;
}

std::optional<SnapshotHeader> check_snapshot(std::span<const std::uint8_t> file,
                                             std::string* error) {
  if (file.size() < kSnapshotHeaderBytes) {
    *error = "snapshot file is too short";
    return std::nullopt;
  }
  if (std::memcmp(file.data(), kSnapshotMagic, 8) != 0) {
    *error = "snapshot file has no snapshot magic";
    return std::nullopt;
  }
  if (hash(file.data() + 12, file.size() - 12) != get_u32(file.data() + 8)) {
    *error = "snapshot file checksum mismatch";
    return std::nullopt;
  }
  if (get_u32(file.data() + 12) != kVersion) {
    *error = "snapshot file has an unknown version";
    return std::nullopt;
  }
  return SnapshotHeader{get_u64(file.data() + 16)};
}

}  // namespace kelmo::sync_server::file_format
