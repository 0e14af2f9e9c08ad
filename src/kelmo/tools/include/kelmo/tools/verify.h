#pragma once
// What a workspace file holds, or exactly what is wrong with it and where.
//
// The file is read as a bridge reads it (the envelope and its checksum, the three snapshot
// sections, the history and state tables with their blocks, every change block and every state
// entry, then the engine's own load), the history is replayed into a fresh document and compared
// with the stored state, and the workspace's shape is checked as opening it would: schema
// version, the repairs an open makes, pages and blocks, duplicate blocks. Nothing is written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelmo/model/duplicate_blocks.h"
#include "kelmo/tools/progress.h"
#include "zuvo/common/id.h"

namespace kelmo::tools {

// One thing wrong with the file. `offset` and `length` give the bytes concerned, when known.
struct Problem {
  std::string where;  // "header", "history table, block 2 of 9", "page 'Notes' (id ...)"
  std::string message;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;
};

struct PeerHistory {
  zuvo::PeerID peer = 0;
  zuvo::Counter end = 0;  // operations 0..end-1 are in the history
};

struct PendingRange {
  zuvo::PeerID peer = 0;
  zuvo::Counter start = 0;
  zuvo::Counter end = 0;
};

struct HistoryFacts {
  std::size_t table_bytes = 0;
  std::size_t change_blocks = 0;
  std::size_t changes = 0;
  std::size_t operations = 0;
  std::vector<PeerHistory> peers;
  // Changes of the file whose dependencies the file does not hold: what a replay leaves waiting.
  std::vector<PendingRange> pending;
};

struct StateFacts {
  std::size_t table_bytes = 0;
  std::size_t containers = 0;
};

struct WorkspaceFacts {
  std::optional<std::int64_t> schema_version;
  std::optional<std::string> index_page_id;
  // Counted once the schema is known to be readable.
  std::optional<std::size_t> pages;
  std::optional<std::size_t> blocks;
  std::vector<BlockDuplicateDiagnostic> duplicates;
  // What a bridge opening the file would change in it (nothing is changed here).
  std::vector<std::string> repairs;
};

struct VerifyReport {
  std::string file;
  std::uint64_t bytes = 0;
  std::vector<Problem> problems;
  // Oddities that are not damage (bytes after the last section, entries readers ignore).
  std::vector<std::string> notes;
  // Whether the engine loads the file as a bridge does (it may still be damaged elsewhere).
  bool loads = false;
  // Whether the facts below were read from a loaded document (also when only a wrong checksum
  // keeps a bridge from loading it).
  bool contents_read = false;
  std::optional<HistoryFacts> history;
  std::optional<StateFacts> state;
  std::optional<WorkspaceFacts> workspace;

  bool healthy() const { return problems.empty(); }
};

// Checks the bytes of a workspace file; `file` names it in the report.
VerifyReport verify_snapshot(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                             std::string file, Progress& progress);

std::string verify_report_text(const VerifyReport& report);
nlohmann::ordered_json verify_report_json(const VerifyReport& report);

}  // namespace kelmo::tools
