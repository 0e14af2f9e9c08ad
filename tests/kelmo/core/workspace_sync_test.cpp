// The workspace's side of sync: requests prepared from the document and the checkpoint, answers
// applied, and the event-stream subscription. The server is played by a second document.

#include <gtest/gtest.h>

#include "kelmo/core/sync_envelope.h"
#include "kelmo/core/workspace.h"
#include "test_support.h"
#include "zuvo/encoding.h"

namespace kelmo {
namespace {

using std::nullopt;
using testing::TempDir;

// Uses EXPECT because gtest's ASSERT macros return from the function without a value and so work
// only in void functions.
KelmoWorkspace open_at(const std::filesystem::path& dir, const char* workspace_id = "default") {
  auto ws = KelmoWorkspace::open(KelmoConfig::for_data_dir(dir, workspace_id).value());
  EXPECT_TRUE(ws) << ws.error();
  return std::move(ws).value();
}

KelmoWorkspace configured(const std::filesystem::path& dir, const char* url = "http://s:1/") {
  KelmoWorkspace ws = open_at(dir);
  EXPECT_TRUE(ws.update_settings({url, "pw", nullopt}));
  return ws;
}

SyncEnvelope decoded(const std::vector<std::uint8_t>& body) {
  auto envelope = decode_sync_envelope(body);
  EXPECT_TRUE(envelope) << envelope.error();
  return std::move(envelope).value();
}

// The server's answer when it holds exactly what `ws` sent, plus `extra` updates.
std::vector<std::uint8_t> answer(const zuvo::VersionVector& server_vv,
                                 std::vector<std::uint8_t> extra = {}) {
  // Payload comes first in the aggregate, then the version vector. With `extra` left empty the
  // answer only reports what the server holds.
  return encode_sync_envelope(SyncEnvelope{std::move(extra), server_vv}).value();
}

TEST(WorkspaceSync, RequestsNeedAUrlThenAPassword) {
  TempDir tmp;
  KelmoWorkspace ws = open_at(tmp.path());
  // Push and pull must fail alike. Neither URL nor password is set here, so the error also shows
  // that the URL is checked first.
  for (int pull = 0; pull < 2; ++pull) {
    auto missing = pull ? ws.prepare_sync_pull().error() : ws.prepare_sync_push().error();
    EXPECT_EQ(missing.kind(), KelmoErrorKind::MissingServerUrl);
    EXPECT_EQ(missing.message(), "sync server URL is not configured");
  }
  // A URL without a password (the settings keep no password without a URL).
  ASSERT_TRUE(ws.update_settings({"https://sync.example", nullopt, nullopt}));
  EXPECT_EQ(ws.prepare_sync_push().error().kind(), KelmoErrorKind::MissingSyncToken);
  EXPECT_EQ(ws.prepare_sync_pull().error().message(), "sync password is not configured");
  // With a URL but no password there is no subscription at all, rather than one without
  // credentials.
  EXPECT_FALSE(ws.sync_events_subscription());
}

TEST(WorkspaceSync, PushSendsWhatTheServerLacksAndNothingOnceItHasIt) {
  TempDir tmp;
  KelmoWorkspace ws = configured(tmp.path(), "http://s:1//");
  ASSERT_TRUE(ws.create_page("First"));

  auto first = ws.prepare_sync_push();
  ASSERT_TRUE(first) << first.error();
  // Both trailing slashes of the configured URL are gone before the API path is added.
  EXPECT_EQ(first->url, "http://s:1/api/v2/workspaces/default/sync");
  EXPECT_EQ(first->token, "pw");
  EXPECT_EQ(first->client_instance_id, ws.config().client_instance_id);
  SyncEnvelope sent = decoded(first->body);
  EXPECT_EQ(sent.version_vector, ws.doc().oplog_vv());
  // The whole history: a fresh replica built from it holds the page.
  zuvo::ZuvoDoc server;
  // With no checkpoint yet, the payload must stand on its own: it is imported into an empty
  // document and has to bring it to the workspace's exact version.
  ASSERT_TRUE(zuvo::import_doc(server, sent.payload));
  EXPECT_EQ(server.oplog_vv(), ws.doc().oplog_vv());

  // The first argument is the size of the request that was sent; it comes back in the report as
  // sent_bytes. Applying the answer also records the server's version as the checkpoint.
  auto report = ws.apply_sync_response(first->body.size(), answer(server.oplog_vv()));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->sent_bytes, first->body.size());
  EXPECT_EQ(report->received_bytes, answer(server.oplog_vv()).size());
  // URL, workspace id and version are kept together, because a version is a usable base only for
  // the server and workspace it came from.
  EXPECT_EQ(ws.sync_state().server_version, server.oplog_vv());
  EXPECT_EQ(ws.sync_state().server_url, "http://s:1");
  EXPECT_EQ(ws.sync_state().workspace_id, "default");

  auto again = ws.prepare_sync_push();
  ASSERT_TRUE(again);
  // Nothing to send means an empty payload, not a failed request: the envelope still carries the
  // version vector.
  EXPECT_TRUE(decoded(again->body).payload.empty());

  // A new edit: only it goes out, and it applies on top of what the server had.
  ASSERT_TRUE(ws.create_page("Second"));
  // Exported from the checkpoint's server version, so it holds the second page's operations
  // without the history already sent.
  auto third = ws.prepare_sync_push();
  ASSERT_TRUE(third);
  SyncEnvelope delta = decoded(third->body);
  ASSERT_FALSE(delta.payload.empty());
  EXPECT_LT(delta.payload.size(), sent.payload.size());
  auto status = zuvo::import_doc(server, delta.payload);
  ASSERT_TRUE(status);
  // Nothing pending means that each imported operation found the ones it depends on, so the delta
  // left no gap after the server's version.
  EXPECT_FALSE(status->pending);
  EXPECT_EQ(server.oplog_vv(), ws.doc().oplog_vv());
}

TEST(WorkspaceSync, CheckpointFileHasItsExactForm) {
  TempDir tmp;
  KelmoWorkspace ws = configured(tmp.path());
  auto push = ws.prepare_sync_push().value();
  // The checkpoint takes the version vector from the answer as given, including peers 7 and 12.
  ASSERT_TRUE(ws.apply_sync_response(push.body.size(), answer({{7, 3}, {12, 1}})));
  // Peers are written in numeric order, 7 before 12, where sorting the keys as strings would put
  // "12" first. The file ends at the closing brace, without a newline.
  EXPECT_EQ(testing::read_file(tmp.path() / "sync-state.json"),
            "{\n  \"server_url\": \"http://s:1\",\n  \"workspace_id\": \"default\",\n"
            "  \"server_version\": {\n    \"7\": 3,\n    \"12\": 1\n  }\n}");
  // A reset keeps the file and its three keys and writes null for each value.
  ASSERT_TRUE(ws.reset_sync_checkpoint());
  EXPECT_EQ(testing::read_file(tmp.path() / "sync-state.json"),
            "{\n  \"server_url\": null,\n  \"workspace_id\": null,\n  \"server_version\": null\n}");
}

TEST(WorkspaceSync, FullHistoryWhenTheCheckpointCannotServeAsBase) {
  TempDir tmp;
  KelmoWorkspace ws = configured(tmp.path());
  auto push = ws.prepare_sync_push().value();
  // Taken before any checkpoint exists, so this is the full history the later payloads are
  // compared with, byte for byte. The document must not be edited in between.
  const auto full = decoded(push.body).payload;
  const zuvo::VersionVector current = ws.doc().oplog_vv();
  ASSERT_TRUE(ws.apply_sync_response(push.body.size(), answer(current)));
  // Shows that a matching checkpoint is in use; otherwise the full payloads below would prove
  // nothing.
  ASSERT_TRUE(decoded(ws.prepare_sync_push()->body).payload.empty());

  // Ahead of the document (the local file was replaced by an older copy, say).
  zuvo::VersionVector ahead = current;
  // Relies on a newly opened workspace already holding operations, since begin() of an empty
  // vector could not be read.
  const zuvo::PeerID peer = current.begin()->first;
  // Five operations past the document's own end for this peer: a base the document has no history
  // for, so the next push must fall back to everything.
  ahead.set_end(peer, current.get(peer) + 5);
  ASSERT_TRUE(ws.apply_sync_response(push.body.size(), answer(ahead)));
  EXPECT_EQ(decoded(ws.prepare_sync_push()->body).payload, full);

  // Another server: the settings change clears the checkpoint, and a checkpoint naming another
  // URL is not used either.
  ASSERT_TRUE(ws.apply_sync_response(push.body.size(), answer(current)));
  // Changed in memory only, through the reference that sync_state() returns; the version itself
  // stays valid.
  ws.sync_state().server_url = "http://elsewhere";
  EXPECT_EQ(decoded(ws.prepare_sync_push()->body).payload, full);
  // The URL is put back first, so that the workspace id is the one mismatch left.
  ws.sync_state().server_url = "http://s:1";
  ws.sync_state().workspace_id = "other";
  EXPECT_EQ(decoded(ws.prepare_sync_push()->body).payload, full);
}

TEST(WorkspaceSync, PullSendsTheVersionOnlyAndAnswersAreMerged) {
  TempDir tmp;
  TempDir other;
  KelmoWorkspace ws = configured(tmp.path());
  KelmoWorkspace remote = configured(other.path());
  auto remote_push = remote.prepare_sync_push().value();
  ASSERT_TRUE(remote.create_page("From afar"));
  // Prepared after the page was created and without a checkpoint, so its payload is a full history
  // that `ws` can import.
  remote_push = remote.prepare_sync_push().value();

  auto pull = ws.prepare_sync_pull();
  ASSERT_TRUE(pull) << pull.error();
  EXPECT_EQ(pull->url, "http://s:1/api/v2/workspaces/default/sync");
  SyncEnvelope sent = decoded(pull->body);
  EXPECT_TRUE(sent.payload.empty());
  EXPECT_EQ(sent.version_vector, ws.doc().oplog_vv());

  // The server is played as holding both sides, so its version is the larger counter of the two
  // for each peer.
  zuvo::VersionVector both = ws.doc().oplog_vv();
  both.merge(remote.doc().oplog_vv());
  // Kept to show below that applying an answer also saves the document, with no separate save
  // call.
  const std::string before = testing::read_file(tmp.path() / "workspace.zuvo");
  auto report =
      ws.apply_sync_response(pull->body.size(), answer(both, decoded(remote_push.body).payload));
  ASSERT_TRUE(report) << report.error();
  bool found = false;
  const std::vector<PageSummary> pages = ws.list_pages().value();
  for (const auto& page : pages) found |= page.title == "From afar";
  EXPECT_TRUE(found);
  EXPECT_NE(testing::read_file(tmp.path() / "workspace.zuvo"), before);
  // What another process opens from the file has it too.
  KelmoWorkspace reopened = open_at(tmp.path());
  // Inclusion is enough here: nothing of the remote's may be missing, whatever else the file
  // holds.
  EXPECT_TRUE(reopened.doc().oplog_vv().includes_vv(remote.doc().oplog_vv()));
}

TEST(WorkspaceSync, BadAnswersChangeNothing) {
  TempDir tmp;
  KelmoWorkspace ws = configured(tmp.path());
  auto push = ws.prepare_sync_push().value();
  // A good answer first, so that the checkpoint file has real contents which a bad answer could
  // overwrite.
  ASSERT_TRUE(ws.apply_sync_response(push.body.size(), answer(ws.doc().oplog_vv())));
  const std::string file = testing::read_file(tmp.path() / "workspace.zuvo");
  const std::string state = testing::read_file(tmp.path() / "sync-state.json");
  const zuvo::VersionVector vv = ws.doc().oplog_vv();

  TempDir other;
  KelmoWorkspace remote = configured(other.path());
  std::vector<std::uint8_t> updates = decoded(remote.prepare_sync_push()->body).payload;
  std::vector<std::uint8_t> truncated(updates.begin(), updates.begin() + updates.size() / 2);
  std::vector<std::uint8_t> flipped = updates;
  // One flipped bit leaves the size unchanged, so the damage has to be found in the contents.
  flipped[flipped.size() / 2] ^= 0x40;
  std::vector<std::uint8_t> wrong_magic = answer(vv);
  wrong_magic[0] = 'X';
  // Thirteen bytes, more than the twelve-byte header, so it is refused for its magic and not for
  // being short.
  const std::vector<std::uint8_t> garbage{'n', 'o', 'p', 'e', 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> whole = answer(vv);
  // The header and one byte of JSON: the declared length now runs past the end.
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + 13);
  // The first three fail as envelopes. The last three decode well and fail at the import, so the
  // checkpoint must not be written before the import has succeeded.
  for (const auto& bad : {garbage, wrong_magic, cut, answer(vv, truncated), answer(vv, flipped),
                          answer(vv, {1, 2, 3, 4, 5})}) {
    auto report = ws.apply_sync_response(1, bad);
    EXPECT_FALSE(report);
    // The document in memory, its file and the checkpoint file are compared with the same baseline
    // after each answer, so a leak from one case also shows in the next.
    EXPECT_EQ(ws.doc().oplog_vv(), vv);
    EXPECT_EQ(testing::read_file(tmp.path() / "workspace.zuvo"), file);
    EXPECT_EQ(testing::read_file(tmp.path() / "sync-state.json"), state);
  }
}

TEST(WorkspaceSync, EventsSubscription) {
  struct Case {
    const char* server;
    const char* password;
    const char* url_prefix;  // before "/api/v2/..."
    const char* auth;
  };
  // "pw" is the bytes 70 77, which split into the six-bit values 28, 7 and 28: "cHc", with the "="
  // left off. A WebSocket subprotocol name must be an HTTP token, which can hold neither "=" nor
  // "/".
  const Case cases[] = {
      {"https://sync.example", "pw", "wss://sync.example", "kelmo-auth.cHc"},
      {"http://127.0.0.1:8080/", "a", "ws://127.0.0.1:8080", "kelmo-auth.YQ"},
      // Standard base64 would be "Pj4+" and "Pz8/": the URL-safe alphabet, no padding.
      {"http://h", ">>>", "ws://h", "kelmo-auth.Pj4-"},
      {"http://h", "???", "ws://h", "kelmo-auth.Pz8_"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    // A workspace id other than the default shows that the path is built from the configuration.
    KelmoWorkspace ws = open_at(tmp.path(), "team");
    ASSERT_TRUE(ws.update_settings({c.server, c.password, nullopt}));
    auto subscription = ws.sync_events_subscription();
    ASSERT_TRUE(subscription) << c.server;
    const std::string& id = ws.config().client_instance_id;
    EXPECT_EQ(subscription->url, std::string(c.url_prefix) +
                                     "/api/v2/workspaces/team/events?client_instance_id=" + id);
    EXPECT_EQ(subscription->client_instance_id, id);
    EXPECT_EQ(subscription->protocols, (std::vector<std::string>{"kelmo-v2", c.auth}));
  }
  EXPECT_EQ(sync_events_base_url("ws://x"), "ws://x");
  EXPECT_EQ(sync_events_base_url("wss://x"), "wss://x");
  EXPECT_EQ(sync_events_base_url("x.example:1"), "ws://x.example:1");
}

}  // namespace
}  // namespace kelmo
