/*
 * Edits a local document and builds the bytes exchanged with a server, measured against
 * checkpoint. Each edit commits at once, push_payload exports what lies past checkpoint, and apply
 * imports an answer before moving checkpoint on. Pushing does not move it, so a second push before
 * apply carries the same changes again.
 */
#include "sync_client.h"

#include <gtest/gtest.h>

#include "zuvo/encoding.h"

namespace kelmo::test_support {

SyncClient::SyncClient(std::uint64_t peer) {
  doc_.start_auto_commit();
  if (peer != 0) {
    EXPECT_TRUE(doc_.set_peer_id(peer).has_value());
  }
}

void SyncClient::type_into(std::string_view container, std::string_view text) {
  zuvo::ZuvoText t = doc_.get_text(container);
  // The end is counted in Unicode characters, not bytes: after "é" the next insert goes to 1, not
  // 2.
  EXPECT_TRUE(t.insert(t.len_unicode(), text).has_value());
  doc_.commit();
}

void SyncClient::set(std::string_view key, std::string_view value) {
  EXPECT_TRUE(doc_.get_map("map").insert(key, zuvo::ZuvoValue(std::string(value))).has_value());
  doc_.commit();
}

std::string SyncClient::text() const { return doc_.get_text("text").to_string(); }

std::vector<std::uint8_t> SyncClient::push_payload() const {
  if (checkpoint == doc_.oplog_vv()) return {};
  auto bytes = zuvo::export_doc(doc_, zuvo::ExportMode::updates(checkpoint));
  EXPECT_TRUE(bytes.has_value());
  // A failed export also returns empty, but has already failed the test above.
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> SyncClient::all_updates() const {
  auto bytes = zuvo::export_doc(doc_, zuvo::ExportMode::updates({}));
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

void SyncClient::apply(const zuvo::VersionVector& server_version,
                       std::span<const std::uint8_t> updates) {
  if (!updates.empty()) {
    auto imported = zuvo::import_doc(doc_, updates);
    EXPECT_TRUE(imported.has_value()) << (imported ? "" : imported.error().message());
  }
  // Moves on even when updates is empty or the import failed.
  checkpoint = server_version;
}

}  // namespace kelmo::test_support
