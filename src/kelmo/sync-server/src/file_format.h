#pragma once
// The byte formats of the file backend: log files and snapshot files (layout in
// file_format.cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelmo::sync_server::file_format {

inline constexpr std::size_t kLogHeaderBytes = 24;
inline constexpr std::size_t kRecordHeaderBytes = 8;
inline constexpr std::size_t kSnapshotHeaderBytes = 24;
// Larger records are never written, so a length above it marks damage.
inline constexpr std::uint32_t kMaxRecordBytes = 1u << 30;

std::vector<std::uint8_t> log_header(std::uint64_t generation);
// The generation a log header names, or nothing when the header is damaged or short.
std::optional<std::uint64_t> read_log_header(std::span<const std::uint8_t> bytes);

void append_record(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload);

// The records of a log's body (after the header), read up to the first bad one.
struct RecordScan {
  std::vector<std::span<const std::uint8_t>> payloads;
  std::size_t valid_bytes = 0;  // the body's length up to the end of the last good record
  // A bad record was found and a good record follows it somewhere: the log is damaged in the
  // middle, not torn at its end.
  bool damaged_middle = false;
};
RecordScan scan_records(std::span<const std::uint8_t> body);

// The header of a snapshot file; the payload (an engine snapshot envelope) follows it.
std::vector<std::uint8_t> snapshot_header(std::uint64_t generation,
                                          std::span<const std::uint8_t> payload);
struct SnapshotHeader {
  std::uint64_t generation = 0;
};
// Checks a whole snapshot file; `error` says what is wrong.
std::optional<SnapshotHeader> check_snapshot(std::span<const std::uint8_t> file,
                                             std::string* error);

}  // namespace kelmo::sync_server::file_format
