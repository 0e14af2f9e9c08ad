/*
 * Chooses a snapshot codec for the tests and opens workspaces with it. The engine is probed by
 * exporting an empty document; if that fails, three callbacks work on one process-wide list of
 * documents guarded by a mutex. The bytes they write hold just an index into that list, so they
 * can be read back by a second open in the same process but not by another process.
 */
#pragma once
// Opening workspaces on temporary data directories. While the engine's snapshot export is not
// available, documents are stored through an in-memory stand-in: the "file" holds a ticket to a
// kept copy of the document, so that saving, loading and merging behave as with real snapshots.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelmo/core/workspace.h"
#include "test_support.h"
#include "zuvo/encoding.h"

namespace kelmo::testing {

inline bool engine_snapshots_available() {
  zuvo::ZuvoDoc doc;
  return zuvo::export_doc(doc, zuvo::ExportMode::snapshot()).has_value();
}

class TicketCodec {
 public:
  static std::shared_ptr<const SnapshotCodec> make() {
    auto c = std::make_shared<SnapshotCodec>();
    c->export_snapshot = [](const zuvo::ZuvoDoc& doc)
        -> zuvo::Result<std::vector<std::uint8_t>, zuvo::ZuvoEncodeError> {
      auto copy = fork_document(doc);
      if (!copy) return zuvo::Unexpected(zuvo::ZuvoEncodeError::InternalError("fork failed"));
      // The lock covers both push_back and size(), so the ticket names the entry this call added
      // even when two saves overlap. The first save in a process yields "TICKET:0".
      std::lock_guard guard(mu());
      store().push_back(*copy);
      return ticket(store().size() - 1);
    };
    c->load_snapshot =
        [](std::span<const std::uint8_t> bytes) -> zuvo::Result<zuvo::ZuvoDoc, zuvo::ZuvoError> {
      auto doc = lookup(bytes);
      if (!doc) return zuvo::Unexpected(zuvo::ZuvoError::DecodeError("not a ticket"));
      // A second fork is made on loading, so that the caller does not work on the stored document
      // itself and one ticket can be loaded repeatedly.
      auto copy = fork_document(*doc);
      if (!copy) return zuvo::Unexpected(zuvo::ZuvoError::DecodeError("fork failed"));
      return *copy;
    };
    c->import_bytes = [](zuvo::ZuvoDoc& doc, std::span<const std::uint8_t> bytes)
        -> zuvo::Result<void, zuvo::ZuvoError> {
      auto from = lookup(bytes);
      if (!from) return zuvo::Unexpected(zuvo::ZuvoError::DecodeError("not a ticket"));
      // Passing the receiver's own version vector asks for the changes it lacks, so this merges
      // into doc rather than replacing it.
      auto status = doc.import_changes(from->export_changes(doc.oplog_vv()));
      if (!status) return zuvo::Unexpected(status.error());
      return {};
    };
    return c;
  }

 private:
  static constexpr char kMagic[] = "TICKET:";
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<zuvo::ZuvoDoc>& store() {
    static std::vector<zuvo::ZuvoDoc> docs;
    return docs;
  }
  static std::vector<std::uint8_t> ticket(std::size_t index) {
    std::string text = kMagic + std::to_string(index);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  static std::optional<zuvo::ZuvoDoc> lookup(std::span<const std::uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    // rfind with position 0 can match at the very start alone, which makes it a prefix test.
    if (text.rfind(kMagic, 0) != 0) return std::nullopt;
    const std::size_t index = std::stoul(text.substr(std::strlen(kMagic)));
    std::lock_guard guard(mu());
    if (index >= store().size()) return std::nullopt;
    return store()[index];
  }
};

// The engine's formats once they work, the stand-in until then.
inline std::shared_ptr<const SnapshotCodec> test_codec() {
  static const auto codec =
      engine_snapshots_available() ? SnapshotCodec::engine() : TicketCodec::make();
  return codec;
}

inline KelmoWorkspace open_workspace(const std::filesystem::path& dir,
                                     const std::string& workspace_id = "default") {
  auto config = KelmoConfig::for_data_dir(dir, workspace_id);
  // ASSERT_ macros need a function returning void, so failures here are recorded with EXPECT_ and
  // execution goes on to value().
  EXPECT_TRUE(config) << config.error();
  auto ws = KelmoWorkspace::open(std::move(config).value(), test_codec());
  EXPECT_TRUE(ws) << ws.error();
  return std::move(ws).value();
}

// A fresh workspace on its own temporary directory.
struct WorkspaceFixture : ::testing::Test {
  TempDir tmp;
  // Must stay declared after tmp: members are built in order and destroyed in reverse, so the
  // directory exists before the workspace opens and outlives it.
  KelmoWorkspace ws = open_workspace(tmp.path());

  zuvo::ZuvoMap page(const std::string& id) { return ws.page_map(id).value(); }
};

}  // namespace kelmo::testing
