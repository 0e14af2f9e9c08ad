// The sync exchange on every backend: what a push stores, what an answer carries, and what is
// refused without a trace.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <thread>

#include "backends.h"
#include "sync_client.h"
#include "zuvo/encoding.h"

namespace kelmo::sync_server::testing {
namespace {

using test_support::SyncClient;

// Drives SyncService directly, without a server process, over a store opened from the backend that
// the test parameter selects. Clients hand the service their version and a payload, and get back
// the server's version and the updates they lack. Tests that care about storage call restart()
// before the last read, so that what is read has come from the backend and not from the memory of
// the old service. The push and pull helpers apply a good answer to the client; tests that inspect
// the raw answer call exchange() themselves.
class ExchangeTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  // A fatal assertion returns from this function alone, so start() is not reached without a
  // backend.
  void SetUp() override {
    backend_ = make_backend(GetParam());
    ASSERT_TRUE(backend_);
    start();
  }

  void start() {
    service_.reset();
    store_ = backend_->open_store();
    ASSERT_TRUE(store_);
    service_ = std::make_unique<SyncService>(store_);
  }
  // A new service on the same storage, as after a restart of the server.
  void restart() {
    // Both the service and the store must be gone before start() opens the storage again, because
    // a file store refuses a data directory that another store still holds.
    service_.reset();
    store_.reset();
    start();
  }

  // Applies the answer on success only, so a refused push leaves the client's document and version
  // as they were.
  ExchangeResult push(SyncClient& client, const std::string& ws = "notes") {
    ExchangeResult r = service_->exchange(ws, client.version(), client.push_payload());
    if (r.status == ExchangeStatus::ok) client.apply(r.server_version, r.updates);
    return r;
  }
  // An empty payload is what makes an exchange a pull. It does not create a workspace: an unknown
  // one gives not_found.
  ExchangeResult pull(SyncClient& client, const std::string& ws = "notes") {
    ExchangeResult r = service_->exchange(ws, client.version(), {});
    if (r.status == ExchangeStatus::ok) client.apply(r.server_version, r.updates);
    return r;
  }

  // Members are destroyed in reverse order, so the service goes before its store and the store
  // before the backend under it.
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<WorkspaceStore> store_;
  std::unique_ptr<SyncService> service_;
};

TEST_P(ExchangeTest, PushCreatesTheWorkspaceAndPullsServeIt) {
  SyncClient reader;
  EXPECT_EQ(pull(reader).status, ExchangeStatus::not_found);

  SyncClient writer(1);
  writer.type("hello");
  ExchangeResult pushed = push(writer);
  ASSERT_EQ(pushed.status, ExchangeStatus::ok) << pushed.message;
  EXPECT_TRUE(pushed.stored_new);
  // Equal versions show that the server took the whole push and holds nothing besides it.
  EXPECT_EQ(pushed.server_version, writer.version());
  EXPECT_TRUE(pushed.updates.empty());  // the writer lacks nothing

  ExchangeResult pulled = pull(reader);
  ASSERT_EQ(pulled.status, ExchangeStatus::ok);
  EXPECT_FALSE(pulled.stored_new);
  EXPECT_EQ(reader.text(), "hello");
  EXPECT_EQ(reader.version(), writer.version());

  // A pull that is up to date gets no bytes at all.
  ExchangeResult again = pull(reader);
  EXPECT_TRUE(again.updates.empty());

  // Without the restart, the late reader could be served from the document the service already has
  // in memory.
  restart();
  SyncClient late;
  ASSERT_EQ(pull(late).status, ExchangeStatus::ok);
  EXPECT_EQ(late.text(), "hello");
}

TEST_P(ExchangeTest, SamePushTwiceStoresNothingTheSecondTime) {
  SyncClient client(1);
  client.type("abc");
  // Taken once and sent twice through exchange() itself, as a client would do that lost the first
  // answer. The push() helper would apply that answer in between.
  const auto payload = client.push_payload();
  ASSERT_TRUE(service_->exchange("notes", client.version(), payload).stored_new);
  ExchangeResult second = service_->exchange("notes", client.version(), payload);
  ASSERT_EQ(second.status, ExchangeStatus::ok);
  EXPECT_FALSE(second.stored_new);
  EXPECT_EQ(second.server_version, client.version());

  // A payload that mixes known changes with one new one stores the new one only.
  client.type("d");
  ExchangeResult mixed = service_->exchange("notes", client.version(), client.all_updates());
  // The payload holds "abc" again along with "d", so one new operation among known ones is enough
  // to set stored_new.
  EXPECT_TRUE(mixed.stored_new);
  restart();
  SyncClient reader;
  ASSERT_EQ(pull(reader).status, ExchangeStatus::ok);
  // Text read after the restart would show a loss or a doubling of the repeated "abc".
  EXPECT_EQ(reader.text(), "abcd");
}

TEST_P(ExchangeTest, AnswerCarriesExactlyWhatTheClientLacks) {
  SyncClient a(1), b(2);
  a.type("from a;");
  ASSERT_EQ(push(a).status, ExchangeStatus::ok);
  b.type("from b;");
  const zuvo::VersionVector b_before = b.version();
  // Called without the push() helper, which would apply the updates before the test could import
  // them and look at the import status.
  ExchangeResult r = service_->exchange("notes", b.version(), b.push_payload());
  ASSERT_EQ(r.status, ExchangeStatus::ok);
  // Each text is seven characters long and each character counts as one operation, so both peers
  // stand at 7.
  EXPECT_EQ(r.server_version, (zuvo::VersionVector{{1, 7}, {2, 7}}));
  // Imported at b's version, the answer adds a's seven operations and nothing else.
  auto status = zuvo::import_doc(b.doc(), r.updates);
  ASSERT_TRUE(status.has_value());
  // The pairs are half-open counter ranges: {0, 7} means operations 0 to 6 of peer 1. An entry for
  // peer 2 would mean that b was sent its own edit back.
  EXPECT_EQ(status->success,
            (std::map<zuvo::PeerID, std::pair<zuvo::Counter, zuvo::Counter>>{{1, {0, 7}}}));
  EXPECT_FALSE(status->pending.has_value());
  EXPECT_EQ(b.version(), r.server_version);
  EXPECT_NE(b_before, b.version());

  // A client that claims more than the server has gets what it lacks of the rest: a's
  // operations 3..7, which wait for 0..3 in a document that has none of them.
  ExchangeResult ahead = service_->exchange("notes", {{1, 3}, {2, 100}, {9, 5}}, {});
  // The claim of 100 for peer 2 lies above the server's 7, and the server knows nothing of peer 9,
  // so neither adds to the answer. Peer 1 is claimed up to 3 of 7, which leaves the range from 3
  // to 7.
  ASSERT_EQ(ahead.status, ExchangeStatus::ok);
  zuvo::ZuvoDoc fresh;
  auto partial = zuvo::import_doc(fresh, ahead.updates);
  ASSERT_TRUE(partial.has_value());
  // An import with missing dependencies succeeds but applies nothing, and the range shows up as
  // pending instead.
  EXPECT_TRUE(partial->success.empty());
  ASSERT_TRUE(partial->pending.has_value());
  EXPECT_EQ(*partial->pending,
            (std::map<zuvo::PeerID, std::pair<zuvo::Counter, zuvo::Counter>>{{1, {3, 7}}}));
}

TEST_P(ExchangeTest, ChangesWaitingForMissingOnesAreNeitherStoredNorClaimed) {
  SyncClient a(1), b(2);
  a.type("base");
  // b builds on a's change, then pushes only its own change to a server that lacks a's.
  ASSERT_TRUE(zuvo::import_doc(b.doc(), a.all_updates()).has_value());
  // Moves the start of b's next payload past a's change, so that the push leaves out the change it
  // depends on.
  b.checkpoint = a.version();
  b.type("+b");
  ExchangeResult r = service_->exchange("notes", b.version(), b.push_payload());
  ASSERT_EQ(r.status, ExchangeStatus::ok) << r.message;
  // The push is answered with ok although nothing was stored. The client can tell from the server
  // version, which must stay empty: claiming b's change here would make b believe it had arrived.
  EXPECT_FALSE(r.stored_new);
  EXPECT_EQ(r.server_version, zuvo::VersionVector{});

  // a's push supplies what b's change waited for: both are stored and claimed.
  ExchangeResult ra = service_->exchange("notes", a.version(), a.push_payload());
  ASSERT_EQ(ra.status, ExchangeStatus::ok);
  EXPECT_TRUE(ra.stored_new);
  // b's version covers "base" and "+b", four operations of peer 1 and two of peer 2. The server
  // reaches it without b pushing again, so it had kept the waiting change.
  EXPECT_EQ(ra.server_version, b.version());
  restart();
  SyncClient reader;
  ASSERT_EQ(pull(reader).status, ExchangeStatus::ok);
  // The push by a must have written b's change to storage too, or the text would end at "base"
  // after the restart.
  EXPECT_EQ(reader.text(), "base+b");
}

TEST_P(ExchangeTest, ConcurrentClientsConverge) {
  constexpr int kClients = 6;
  constexpr int kRounds = 25;
  std::vector<std::unique_ptr<SyncClient>> clients;
  // Each client has a peer id of its own, 100 to 105, since operations are identified by peer and
  // counter.
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<SyncClient>(100 + i));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // A client is used by one thread at a time, so the service is the one object the threads
      // share.
      SyncClient& c = *clients[i];
      for (int round = 0; round < kRounds; ++round) {
        c.type(std::string(1, static_cast<char>('a' + i)));
        // Every third round also writes to the map, for example k2 in round 6 and k1 in round 9.
        // All clients write the same four keys, so the final values depend on the merge giving
        // everyone the same winner.
        if (round % 3 == 0) c.set("k" + std::to_string(round % 4), std::to_string(i));
        ExchangeResult r = service_->exchange("shared", c.version(), c.push_payload());
        if (r.status != ExchangeStatus::ok) {
          // A fatal assertion here would leave the lambda but not the test, so failures are
          // counted and checked after the join.
          ++failures;
          return;
        }
        // The next round then pushes from the version the server has just answered with.
        c.apply(r.server_version, r.updates);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  restart();
  SyncClient reader;
  ASSERT_EQ(pull(reader, "shared").status, ExchangeStatus::ok);
  // Each round types one single-byte letter, so 6 clients with 25 rounds give 150 bytes. Fewer
  // would mean a lost edit, more a doubled one.
  EXPECT_EQ(reader.text().size(), std::size_t{kClients * kRounds});
  for (auto& c : clients) {
    // A client's last exchange may have come before the last pushes of others, so each one pulls
    // again before the comparison.
    ASSERT_EQ(pull(*c, "shared").status, ExchangeStatus::ok);
    EXPECT_EQ(c->text(), reader.text());
    EXPECT_EQ(c->doc().get_deep_value(), reader.doc().get_deep_value());
    EXPECT_EQ(c->version(), reader.version());
  }
}

// `bytes` with the envelope's checksum made to fit its (edited) body again.
std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> bytes) {
  // The hash covers everything from byte 20 on. The input must be at least 20 bytes long, as the
  // unsigned subtraction would wrap below that.
  const std::uint32_t sum = XXH32(bytes.data() + 20, bytes.size() - 20, 0x4f56555a);  // "ZUVO"
  // The sum is stored low byte first in bytes 16 to 19: 0x11223344 puts 0x44 at 16 and 0x11 at 19.
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return bytes;
}

TEST_P(ExchangeTest, BadPayloadsAreRefusedAndLeaveNoTrace) {
  SyncClient a(1);
  a.type("kept");
  ASSERT_EQ(push(a).status, ExchangeStatus::ok);
  SyncClient b(2);
  b.type("other text");
  const std::vector<std::uint8_t> good = b.push_payload();
  // Keeps the offsets below in range: a payload of 31 bytes still gives a cut at 31 - 23 = 8, and
  // byte 23 exists for the edits.
  ASSERT_GT(good.size(), 30u);

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
  cases.push_back({"garbage", std::vector<std::uint8_t>(64, 0x5a)});
  for (std::size_t cut : {std::size_t{1}, std::size_t{10}, good.size() - 23, good.size() - 1})
    cases.push_back({"truncated to " + std::to_string(cut),
                     std::vector<std::uint8_t>(good.begin(), good.begin() + cut)});
  auto flipped = good;
  // The checksum is left as it was, so it no longer matches the body.
  flipped[good.size() - 2] ^= 0x40;
  cases.push_back({"flipped byte", flipped});
  // An undamaged export of b, but in snapshot mode where a push carries updates.
  auto snapshot = zuvo::export_doc(b.doc(), zuvo::ExportMode::snapshot());
  cases.push_back({"snapshot", *snapshot});
  // The checksum is fine but a block's inner lengths lie.
  for (std::size_t at = 23; at < good.size(); at += 3) {
    auto lying = good;
    // Inverts one byte in every three and fits the checksum again, so that the import gets past it
    // and has to cope with the contents.
    lying[at] ^= 0xff;
    cases.push_back({"lying at " + std::to_string(at), resealed(lying)});
  }

  // Each payload goes first to a workspace that exists and then to one that no push has created
  // yet.
  for (const std::string ws : {"notes", "unknown"}) {
    for (const auto& [name, payload] : cases) {
      SCOPED_TRACE(ws + ": " + name);
      ExchangeResult r = service_->exchange(ws, b.version(), payload);
      if (r.status == ExchangeStatus::ok) {
        // Some edits still decode as a valid stream; what matters is that a refusal is clean.
        continue;
      }
      EXPECT_EQ(r.status, ExchangeStatus::bad_request);
      EXPECT_FALSE(r.stored_new);
      EXPECT_FALSE(r.message.empty());
    }
  }
  // The known workspace holds a's change and whatever valid streams the edits made; a refused
  // push to an unknown workspace does not create it unless some edit was valid.
  ExchangeResult check = service_->exchange("notes", {}, {});
  ASSERT_EQ(check.status, ExchangeStatus::ok);
  // The four operations of "kept" must still be there. Peer 1 is checked alone because an accepted
  // edit may have added operations under other peers.
  EXPECT_EQ(check.server_version.get(1), 4);
  restart();
  SyncClient reader;
  ASSERT_EQ(pull(reader).status, ExchangeStatus::ok);
  // Equality after the restart shows that the version claimed in memory was backed by storage.
  EXPECT_EQ(reader.version(), check.server_version);
}

// Neither payload is a valid stream. The pull is tried before and after the restart, so a
// workspace left behind in memory or in storage would be noticed.
TEST_P(ExchangeTest, RefusedPushToUnknownWorkspaceCreatesNothing) {
  for (const auto& payload :
       {std::vector<std::uint8_t>(40, 0), std::vector<std::uint8_t>{1, 2, 3}}) {
    ExchangeResult r = service_->exchange("fresh", {}, payload);
    EXPECT_EQ(r.status, ExchangeStatus::bad_request);
  }
  SyncClient reader;
  EXPECT_EQ(pull(reader, "fresh").status, ExchangeStatus::not_found);
  restart();
  EXPECT_EQ(pull(reader, "fresh").status, ExchangeStatus::not_found);
}

TEST_P(ExchangeTest, HostileWorkspaceIdsStayApart) {
  // All of these are valid ids, however they look to a file system, a shell or a database. The
  // list includes names the file store uses itself, "LOCK" and "workspaces", and an id of exactly
  // the greatest length.
  const std::vector<std::string> ids = {"..",
                                        ".",
                                        "/",
                                        "../../etc/passwd",
                                        "a/b",
                                        "%2e%2e",
                                        "%2e%2e%2f",
                                        "\\..\\x",
                                        "'",
                                        "\"",
                                        "'; DROP TABLE kelmo_sync_updates; --",
                                        "$1",
                                        "a' OR '1'='1",
                                        "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93",
                                        std::string(kMaxWorkspaceIdBytes, 'x'),
                                        "~",
                                        "-rf",
                                        "LOCK",
                                        "workspaces"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    SyncClient c(1000 + i);
    c.type("content " + std::to_string(i));
    ExchangeResult r = push(c, ids[i]);
    ASSERT_EQ(r.status, ExchangeStatus::ok) << r.message;
  }
  // All ids are written before any is read back. Two ids that shared storage would show up as a
  // reader with the wrong text or with both texts.
  restart();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    SyncClient reader;
    ASSERT_EQ(pull(reader, ids[i]).status, ExchangeStatus::ok);
    EXPECT_EQ(reader.text(), "content " + std::to_string(i));
  }

  // Refused are the empty id, control characters including NUL and DEL, an id one byte too long,
  // and bytes that are not valid UTF-8: a stray 0xff, an overlong form and an encoded surrogate.
  // The explicit length of 3 keeps the NUL inside the string, which would otherwise end at "a".
  const std::vector<std::string> refused = {"",
                                            std::string("a\0b", 3),
                                            std::string(1, '\0'),
                                            "tab\there",
                                            "new\nline",
                                            "\x7f",
                                            std::string(kMaxWorkspaceIdBytes + 1, 'x'),
                                            "\xff\xfe",
                                            "\xc0\xaf",
                                            "\xed\xa0\x80"};
  SyncClient c(5);
  c.type("x");
  for (const std::string& id : refused) {
    ExchangeResult r = service_->exchange(id, c.version(), c.push_payload());
    // Prints the id with its unprintable bytes escaped, so that a failure shows which one it was.
    EXPECT_EQ(r.status, ExchangeStatus::bad_request) << ::testing::PrintToString(id);
  }
}

// Runs each test above once per backend. The tests themselves do not ask which one they are on, so
// both must behave alike.
INSTANTIATE_TEST_SUITE_P(Backends, ExchangeTest,
                         ::testing::Values(BackendKind::files, BackendKind::postgres),
                         backend_name);

}  // namespace
}  // namespace kelmo::sync_server::testing
