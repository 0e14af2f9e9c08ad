// The file backend: its byte formats, and what loading makes of the files a crash leaves.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <fstream>
#include <set>

#include "backends.h"
#include "file_format.h"
#include "file_log.h"
#include "sync_client.h"
#include "workspace_id.h"
#include "zuvo/encoding.h"

namespace kelmo::sync_server::testing {
namespace {

namespace fs = std::filesystem;
using test_support::SyncClient;

// Checks the file backend on two levels: the record, header and file name formats by themselves,
// and whole workspaces whose files are changed on disk between two runs of the service. A typical
// test pushes edits, stops the service, damages, cuts or removes a file, starts again and pulls as
// a fresh client. The store has to be closed before the files are touched, and the next pull shows
// what loading made of them. A record torn at the end of a log is dropped, whereas damage
// elsewhere makes the workspace unavailable. Compaction is stopped at chosen steps through a hook
// in the backend's options.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Replaces the whole file, so shorter contents leave no old tail behind. The stream closes on
// return, which puts the bytes in the file before the next start() reads it.
void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}
// Lists the direct entries only and without their folder, which lets a test compare a directory's
// exact contents.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(FileFormat, RecordAndHeaderBytesArePinned) {
  std::vector<std::uint8_t> out;
  const std::uint8_t payload[] = {0xAA, 0xBB, 0xCC};
  file_format::append_record(out, payload);
  // Four bytes of checksum, four of length and three of payload.
  ASSERT_EQ(out.size(), 11u);
  // The checksum covers the length and the payload.
  const std::uint32_t sum = XXH32(out.data() + 4, 7, 0x4b53594e);
  // Checksum and length are both stored low byte first, so a length of 3 is written as 3, 0, 0, 0.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{
                     static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8),
                     static_cast<std::uint8_t>(sum >> 16), static_cast<std::uint8_t>(sum >> 24), 3,
                     0, 0, 0, 0xAA, 0xBB, 0xCC}));

  const std::vector<std::uint8_t> header = file_format::log_header(0x0102030405060708);
  ASSERT_EQ(header.size(), 24u);
  EXPECT_EQ(std::string(header.begin(), header.begin() + 8), "KSYNCLOG");
  // The generation fills the last eight bytes, lowest byte first. Bytes 8 to 11 are not compared
  // here.
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin() + 12, header.end()),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(file_format::read_log_header(header), 0x0102030405060708u);
  auto bent = header;
  // Byte 20 lies inside the generation. The header must be refused, not read as that of another
  // generation.
  bent[20] ^= 1;
  EXPECT_FALSE(file_format::read_log_header(bent).has_value());

  EXPECT_EQ(log_file_name(0x2a), "log-000000000000002a.wal");
  EXPECT_EQ(snapshot_generation("snapshot-000000000000002a.zsnap"), 0x2au);
  // The names must match exactly: lower-case digits, padded to sixteen, and no further suffix.
  // Otherwise a ".tmp" file from an unfinished write could pass for a finished one.
  for (const char* name : {"log-000000000000002A.wal", "log-2a.wal", "log-000000000000002a.wal.tmp",
                           "snapshot-000000000000002a.zsnap.tmp", "id"})
    EXPECT_FALSE(log_generation(name) || snapshot_generation(name)) << name;
}

TEST(FileFormat, ScanTellsATornEndFromDamageInTheMiddle) {
  std::vector<std::uint8_t> log;
  // Each record takes 8 + 5 = 13 bytes, so the log is 39 bytes long and its records start at 0, 13
  // and 26.
  for (int i = 0; i < 3; ++i) file_format::append_record(log, std::vector<std::uint8_t>(5, i));
  EXPECT_EQ(file_format::scan_records(log).payloads.size(), 3u);

  auto tail = log;
  // Changes the last payload byte of the third record. Nothing follows it, so this counts as a
  // torn end, and the valid part stops at 2 * 13 = 26.
  tail[tail.size() - 1] ^= 1;
  auto scan = file_format::scan_records(tail);
  EXPECT_EQ(scan.payloads.size(), 2u);
  EXPECT_EQ(scan.valid_bytes, 26u);
  EXPECT_FALSE(scan.damaged_middle);

  auto zeros = log;
  // Zeros after the last record are neither records nor damage.
  zeros.resize(zeros.size() + 4096, 0);
  scan = file_format::scan_records(zeros);
  EXPECT_EQ(scan.payloads.size(), 3u);
  EXPECT_FALSE(scan.damaged_middle);

  auto middle = log;
  // Byte 9 is in the payload of the first record, with two intact records after it. A torn write
  // at the end cannot explain that, so it is reported as damage and no payload is returned.
  middle[9] ^= 1;
  scan = file_format::scan_records(middle);
  EXPECT_EQ(scan.payloads.size(), 0u);
  EXPECT_TRUE(scan.damaged_middle);
}

// A service on a file backend whose files a test edits between runs.
class FileStoreTest : public ::testing::Test {
 protected:
  // Lets go of the old store before opening the new one, since one data directory admits one store
  // at a time. That makes it usable both for a first start and for a restart.
  void start() {
    service_.reset();
    store_.reset();
    store_ = backend_.open_store();
    ASSERT_TRUE(store_);
    service_ = std::make_unique<SyncService>(store_);
  }
  // Has to come before a test edits files, so that no open store is working on them.
  void stop() {
    service_.reset();
    store_.reset();
  }
  ExchangeResult push(SyncClient& c, const std::string& ws = "notes") {
    ExchangeResult r = service_->exchange(ws, c.version(), c.push_payload());
    if (r.status == ExchangeStatus::ok) c.apply(r.server_version, r.updates);
    return r;
  }
  // What a fresh client pulls.
  ExchangeResult pull_fresh(SyncClient* out = nullptr, const std::string& ws = "notes") {
    SyncClient reader;
    // An empty version with an empty payload asks for the entire workspace.
    ExchangeResult r = service_->exchange(ws, {}, {});
    if (r.status == ExchangeStatus::ok) reader.apply(r.server_version, r.updates);
    // The reader is handed over even if the pull failed; it is then an empty client that replaces
    // whatever the caller had.
    if (out) *out = std::move(reader);
    return r;
  }
  // Works out the folder from the id by the store's own naming function, so a test can find the
  // files while no store is open.
  fs::path folder(const std::string& ws = "notes") const {
    return backend_.dir() / "workspaces" / workspace_folder_name(ws);
  }

  FileBackend backend_;
  std::shared_ptr<WorkspaceStore> store_;
  std::unique_ptr<SyncService> service_;
};

TEST_F(FileStoreTest, TornTailOfEveryLengthIsDroppedAndNeverLoaded) {
  start();
  SyncClient writer(1);
  // Entry i is the version after push i + 1, so versions[1] is the state without the third push.
  std::vector<zuvo::VersionVector> versions;
  for (const char* text : {"one ", "two ", "three"}) {
    writer.type(text);
    ASSERT_EQ(push(writer).status, ExchangeStatus::ok);
    versions.push_back(writer.version());
  }
  stop();
  // No compaction has run in this test, so all three records are in the log of generation 0.
  const fs::path log = folder() / log_file_name(0);
  const std::vector<std::uint8_t> whole = read_bytes(log);
  // The scan expects a record at its first byte, so the file header is skipped.
  const auto scan =
      file_format::scan_records(std::span(whole).subspan(file_format::kLogHeaderBytes));
  ASSERT_EQ(scan.payloads.size(), 3u);
  // A record is its payload plus eight bytes of checksum and length, which gives the offset at
  // which the third one begins.
  const std::size_t last_start = whole.size() - scan.payloads[2].size() - 8;

  // Goes from a log that ends cleanly after two records to one that lacks just its final byte.
  for (std::size_t cut = last_start; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Written from the full copy each time, because loading shortens the file on disk.
    write_bytes(log, std::span(whole).first(cut));
    start();
    ExchangeResult r = pull_fresh();
    ASSERT_EQ(r.status, ExchangeStatus::ok);
    EXPECT_EQ(r.server_version, versions[1]);
    // The torn bytes are removed from the file and not merely skipped. If they stayed, the next
    // record would be appended behind them and look like data after damage.
    EXPECT_EQ(fs::file_size(log), last_start);
    stop();
  }
  // After the cut, new records follow the good ones and load.
  start();
  SyncClient again(1);
  // The writer has already applied the answer to its third push, so a new client with the same
  // history sends the edits again. The log now ends after "two ", which makes "three" new to the
  // server.
  ASSERT_TRUE(zuvo::import_doc(again.doc(), writer.all_updates()).has_value());
  ASSERT_TRUE(push(again).stored_new);
  stop();
  // Reading the appended record back from disk proves that it was written in the right place.
  start();
  SyncClient reader;
  ASSERT_EQ(pull_fresh(&reader).status, ExchangeStatus::ok);
  EXPECT_EQ(reader.text(), "one two three");
}

TEST_F(FileStoreTest, DamagedTailIsDroppedDamagedMiddleIsRefused) {
  start();
  SyncClient writer(1);
  for (const char* text : {"one ", "two ", "three"}) {
    writer.type(text);
    ASSERT_EQ(push(writer).status, ExchangeStatus::ok);
  }
  stop();
  const fs::path log = folder() / log_file_name(0);
  const std::vector<std::uint8_t> whole = read_bytes(log);
  // Within a record, offsets 0 to 3 hold the checksum, 4 to 7 the length, and the payload starts
  // at 8. The cases below use 0, 5 and 12 to hit each part of the first record.
  const std::size_t first_record = file_format::kLogHeaderBytes;
  const std::size_t last_payload_byte = whole.size() - 1;

  struct Case {
    const char* name;
    std::size_t at;
    bool served;
  };
  for (const Case& c : {Case{"last payload byte", last_payload_byte, true},
                        Case{"first record's checksum", first_record, false},
                        Case{"first record's length", first_record + 5, false},
                        Case{"first record's payload", first_record + 12, false}}) {
    SCOPED_TRACE(c.name);
    auto bent = whole;
    // Flips a single bit. In the second byte of the length that changes the value by 0x10 * 256 =
    // 4096.
    bent[c.at] ^= 0x10;
    write_bytes(log, bent);
    start();
    SyncClient reader;
    ExchangeResult r = pull_fresh(&reader);
    if (c.served) {
      ASSERT_EQ(r.status, ExchangeStatus::ok);
      // Only the third edit is lost; the two records before it are intact.
      EXPECT_EQ(reader.text(), "one two ");
    } else {
      // Two good records follow the damaged one. Cutting the log at the damage would throw away
      // pushes that had been answered.
      EXPECT_EQ(r.status, ExchangeStatus::unavailable);
      EXPECT_EQ(r.message, "stored workspace is damaged");
      // Nothing was cut away: the damage is left for someone to look at.
      EXPECT_EQ(read_bytes(log), bent);
      SyncClient c2(2);
      c2.type("x");
      // A push must be refused as well, or it would add to a history that cannot be read.
      EXPECT_EQ(push(c2).status, ExchangeStatus::unavailable);
    }
    stop();
    // Puts the full log back for the next case, also where loading has cut it.
    write_bytes(log, whole);
  }

  // A tail of zeros (the size made it to disk, the data did not) is dropped too.
  auto zeros = whole;
  zeros.resize(zeros.size() + 1000, 0);
  write_bytes(log, zeros);
  start();
  SyncClient reader;
  ASSERT_EQ(pull_fresh(&reader).status, ExchangeStatus::ok);
  EXPECT_EQ(reader.text(), "one two three");
  // The zeros are cut off the file too, which brings it back to its former length.
  EXPECT_EQ(fs::file_size(log), whole.size());
}

TEST_F(FileStoreTest, CompactionStoppedAtAnyStepLosesNothing) {
  for (CompactionStep stop_at :
       {CompactionStep::new_log_started, CompactionStep::snapshot_written,
        CompactionStep::snapshot_renamed, CompactionStep::old_files_removed}) {
    SCOPED_TRACE(static_cast<int>(stop_at));
    FileBackend backend;
    bool stopped = false;
    // Low enough for the six pushes below to start a compaction.
    backend.options().compact_after_records = 4;
    // Returning false ends the compaction at that step. The flag makes this happen once, so a
    // later compaction in the same run can go through.
    backend.options().compaction_hook = [&](CompactionStep step) {
      if (step != stop_at || stopped) return true;
      stopped = true;
      return false;
    };
    std::string expected;
    SyncClient writer(7);
    {
      // The store and the service live in this block only, which frees the data directory for the
      // next open.
      auto store = backend.open_store();
      SyncService service(store);
      for (int i = 0; i < 6; ++i) {
        writer.type(std::to_string(i));
        expected += std::to_string(i);
        ExchangeResult r = service.exchange("w", writer.version(), writer.push_payload());
        // The pushes have to succeed even though the compaction was cut short.
        ASSERT_EQ(r.status, ExchangeStatus::ok);
        writer.apply(r.server_version, r.updates);
      }
    }
    // Without this, a step that is not reached at all would let the test pass without testing
    // anything.
    ASSERT_TRUE(stopped);
    // Start again as after a crash at that step; then compact to the end.
    backend.options().compaction_hook = nullptr;
    // The first run loads what the stopped compaction left behind, the second what the first one
    // wrote. Five pushes in each exceed the limit of four records, so compaction gets a chance to
    // finish.
    for (int run = 0; run < 2; ++run) {
      auto store = backend.open_store();
      SyncService service(store);
      ExchangeResult r = service.exchange("w", {}, {});
      ASSERT_EQ(r.status, ExchangeStatus::ok) << r.message;
      SyncClient reader;
      reader.apply(r.server_version, r.updates);
      EXPECT_EQ(reader.text(), expected);
      // The version is compared as well as the text, because equal text alone would not prove that
      // the whole history is there.
      EXPECT_EQ(r.server_version, writer.version());
      for (int i = 0; i < 5; ++i) {
        writer.type("+");
        expected += "+";
        ExchangeResult p = service.exchange("w", writer.version(), writer.push_payload());
        ASSERT_EQ(p.status, ExchangeStatus::ok);
        writer.apply(p.server_version, p.updates);
      }
    }
    // Completed compactions leave one snapshot and the log after it.
    const fs::path dir = backend.dir() / "workspaces" / workspace_folder_name("w");
    std::size_t snapshots = 0, logs = 0;
    for (const std::string& name : names_in(dir)) {
      // Adds 1 for a matching name and 0 for others.
      snapshots += snapshot_generation(name).has_value();
      logs += log_generation(name).has_value();
      // Besides the snapshot and the log only "id" may remain, so a forgotten temporary file fails
      // here.
      EXPECT_TRUE(name == "id" || snapshot_generation(name) || log_generation(name)) << name;
    }
    EXPECT_EQ(snapshots, 1u);
    EXPECT_EQ(logs, 1u);
  }
}

TEST_F(FileStoreTest, CrashLeftoversAreClearedAndDamageIsReported) {
  // With a limit of two, three pushes are enough to leave both a snapshot and a log.
  backend_.options().compact_after_records = 2;
  start();
  SyncClient writer(3);
  for (const char* text : {"a", "b", "c"}) {
    writer.type(text);
    ASSERT_EQ(push(writer).status, ExchangeStatus::ok);
  }
  stop();
  const fs::path dir = folder();
  std::string snapshot_name, log_name;
  // The names are looked up in the folder, so the test need not know which generation the
  // compaction reached.
  for (const std::string& name : names_in(dir)) {
    if (snapshot_generation(name)) snapshot_name = name;
    if (log_generation(name)) log_name = name;
  }
  ASSERT_FALSE(snapshot_name.empty());
  // A snapshot torn while it was written, and a workspace folder half created.
  write_bytes(dir / (snapshot_file_name(99) + ".tmp"), std::vector<std::uint8_t>(10, 1));
  // Stands next to the workspace folders and is not named after any id, so it must be removed and
  // not taken for a workspace.
  fs::create_directory(backend_.dir() / "workspaces" / ".new-abc-123");
  start();
  SyncClient reader;
  ASSERT_EQ(pull_fresh(&reader).status, ExchangeStatus::ok);
  EXPECT_EQ(reader.text(), "abc");
  // The exact set shows that the temporary snapshot is gone and that clearing up took neither the
  // snapshot nor the log in use.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"id", snapshot_name, log_name}));
  EXPECT_EQ(names_in(backend_.dir() / "workspaces").size(), 1u);
  stop();

  // A damaged snapshot, a missing log and a folder holding another id are refused.
  const auto snapshot = read_bytes(dir / snapshot_name);
  auto bent = snapshot;
  bent[bent.size() / 2] ^= 4;
  write_bytes(dir / snapshot_name, bent);
  start();
  EXPECT_EQ(pull_fresh().status, ExchangeStatus::unavailable);
  stop();
  // Each file is restored before the next is damaged, so that every refusal has a single cause.
  write_bytes(dir / snapshot_name, snapshot);

  const auto log = read_bytes(dir / log_name);
  // A missing log must not be treated as an empty one, as that could pass off a workspace with
  // lost edits as complete.
  fs::remove(dir / log_name);
  start();
  EXPECT_EQ(pull_fresh().status, ExchangeStatus::unavailable);
  stop();
  write_bytes(dir / log_name, log);

  // The folder name is derived from the id, and the file "id" inside says whose folder it is. With
  // "note" in it, the folder must not be served for "notes".
  write_bytes(dir / "id", std::vector<std::uint8_t>{'n', 'o', 't', 'e'});
  start();
  EXPECT_EQ(pull_fresh().status, ExchangeStatus::unavailable);
  stop();
  write_bytes(dir / "id", std::vector<std::uint8_t>{'n', 'o', 't', 'e', 's'});
  start();
  // With every file back in place the workspace loads again, so the refusals did no lasting harm
  // to it.
  EXPECT_EQ(pull_fresh().status, ExchangeStatus::ok);
}

TEST_F(FileStoreTest, TornHeaderOfANewLogIsStartedAgain) {
  backend_.options().compact_after_records = 2;
  // Stops every compaction right after the new log has been created, so no snapshot is made and
  // the edits stay in the old log.
  backend_.options().compaction_hook = [](CompactionStep step) {
    return step != CompactionStep::new_log_started;
  };
  start();
  SyncClient writer(3);
  for (const char* text : {"a", "b"}) {
    writer.type(text);
    ASSERT_EQ(push(writer).status, ExchangeStatus::ok);
  }
  stop();
  // The compaction moves on from generation 0 to the log of generation 1.
  const fs::path next = folder() / log_file_name(1);
  ASSERT_TRUE(fs::exists(next));
  // Ten bytes are less than the 24 of a full header, as after a crash during the very first write
  // to the file.
  fs::resize_file(next, 10);
  backend_.options().compaction_hook = nullptr;
  start();
  SyncClient reader;
  ASSERT_EQ(pull_fresh(&reader).status, ExchangeStatus::ok);
  // Both edits come from the older log; the torn one had no records yet.
  EXPECT_EQ(reader.text(), "ab");
  writer.type("c");
  // The restarted log has to be fit for new records, which the reload below confirms.
  ASSERT_TRUE(push(writer).stored_new);
  stop();
  start();
  ASSERT_EQ(pull_fresh(&reader).status, ExchangeStatus::ok);
  EXPECT_EQ(reader.text(), "abc");
}

TEST_F(FileStoreTest, OneStoreHoldsADataDirectory) {
  start();
  // The second open fails at once with an error and does not wait for the first store to close.
  auto second = open_file_store(backend_.dir());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("in use"), std::string::npos);
  stop();
  // Closing the store is enough to free the directory; the files it leaves there do not block the
  // next open.
  EXPECT_TRUE(open_file_store(backend_.dir()).has_value());
}

TEST_F(FileStoreTest, HostileIdsNameOnlyHashedFoldersInsideTheDataDirectory) {
  start();
  const std::vector<std::string> ids = {"..", "../..", "/", "/etc", "%2e%2e%2f", "a/../../b", "."};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SyncClient c(50 + i);
    c.type("x");
    ASSERT_EQ(push(c, ids[i]).status, ExchangeStatus::ok);
  }
  // Ids such as ".." or "/etc" would add entries here, or none at all, if they were used as paths.
  EXPECT_EQ(names_in(backend_.dir()), (std::set<std::string>{"LOCK", "workspaces"}));
  std::set<std::string> expected;
  for (const std::string& id : ids) expected.insert(workspace_folder_name(id));
  EXPECT_EQ(names_in(backend_.dir() / "workspaces"), expected);
  for (const std::string& id : ids) {
    // The folder name does not show the id, so the file "id" must keep it byte for byte.
    const auto stored = read_bytes(folder(id) / "id");
    EXPECT_EQ(std::string(stored.begin(), stored.end()), id);
  }
  // The name has 64 characters even for the five of "notes", so its length does not follow that of
  // the id.
  EXPECT_EQ(workspace_folder_name("notes").size(), 64u);
}

}  // namespace
}  // namespace kelmo::sync_server::testing
