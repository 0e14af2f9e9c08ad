#pragma once
// A sync client as the bridge is one, reduced to its document and checkpoint: edits a document
// of its own, builds push payloads from its checkpoint and applies a server's answers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo/common/version_vector.h"
#include "zuvo/doc.h"

namespace kelmo::test_support {

class SyncClient {
 public:
  // A client editing under `peer` (0: a random peer).
  explicit SyncClient(std::uint64_t peer = 0);

  zuvo::ZuvoDoc& doc() { return doc_; }
  // Appends `text` to the root text "text" (or `container`) and commits.
  void type(std::string_view text) { type_into("text", text); }
  void type_into(std::string_view container, std::string_view text);
  // Sets `key` of the root map "map" and commits.
  void set(std::string_view key, std::string_view value);
  std::string text() const;

  zuvo::VersionVector version() const { return doc_.oplog_vv(); }
  // What a push sends: the updates after the checkpoint (empty when there are none).
  std::vector<std::uint8_t> push_payload() const;
  // Every change of the document as one update stream.
  std::vector<std::uint8_t> all_updates() const;
  // Takes a server's answer: imports its updates and keeps its version as the checkpoint.
  // Fails the current test when the updates do not import.
  void apply(const zuvo::VersionVector& server_version, std::span<const std::uint8_t> updates);

  zuvo::VersionVector checkpoint;

 private:
  zuvo::ZuvoDoc doc_;
};

}  // namespace kelmo::test_support
