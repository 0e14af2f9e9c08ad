#include "kelmo/sync_server/postgres_store.h"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "commit_queue.h"
#include "log.h"
#include "pg.h"

namespace kelmo::sync_server {

namespace {

using Clock = std::chrono::steady_clock;

// Created once per database; the advisory lock keeps two processes starting together from
// racing on the catalog.
constexpr const char* kSchema[] = {
    "SELECT pg_advisory_xact_lock(7301948265)",
    "CREATE TABLE IF NOT EXISTS kelmo_sync_workspaces ("
    " id bytea PRIMARY KEY,"
    " head_seq bigint NOT NULL DEFAULT 0,"
    " compacted_seq bigint NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS kelmo_sync_updates ("
    " workspace_id bytea NOT NULL,"
    " seq bigint NOT NULL,"
    " origin bytea NOT NULL,"
    " payload bytea NOT NULL,"
    " PRIMARY KEY (workspace_id, seq))",
    "CREATE TABLE IF NOT EXISTS kelmo_sync_snapshots ("
    " workspace_id bytea NOT NULL,"
    " covers_seq bigint NOT NULL,"
    " payload bytea NOT NULL,"
    " PRIMARY KEY (workspace_id, covers_seq))",
};

// Everything a load needs, read in one statement so that it sees one state of the tables:
// kind 0 is the workspace row (head_seq), kind 1 the latest snapshot, kind 2 the rows after it.
constexpr const char* kLoad =
    "SELECT 0, head_seq, NULL::bytea FROM kelmo_sync_workspaces WHERE id = $1 "
    "UNION ALL (SELECT 1, covers_seq, payload FROM kelmo_sync_snapshots WHERE workspace_id = $1 "
    "  ORDER BY covers_seq DESC LIMIT 1) "
    "UNION ALL SELECT 2, seq, payload FROM kelmo_sync_updates WHERE workspace_id = $1 "
    "  AND seq > COALESCE((SELECT max(covers_seq) FROM kelmo_sync_snapshots"
    "                      WHERE workspace_id = $1), 0) "
    "ORDER BY 1, 2";

constexpr const char* kCreate =
    "INSERT INTO kelmo_sync_workspaces (id) VALUES ($1) ON CONFLICT (id) DO NOTHING";

// One batch of records: numbered after head_seq under the workspace row's lock and inserted, in
// the statement's one transaction.
constexpr const char* kAppend =
    "WITH head AS ("
    "  UPDATE kelmo_sync_workspaces SET head_seq = head_seq + cardinality($3::bytea[])"
    "  WHERE id = $1 RETURNING head_seq - cardinality($3::bytea[]) AS base),"
    " added AS ("
    "  INSERT INTO kelmo_sync_updates (workspace_id, seq, origin, payload)"
    "  SELECT $1, head.base + r.ord, $2, r.payload"
    "  FROM head, unnest($3::bytea[]) WITH ORDINALITY AS r(payload, ord)"
    "  RETURNING seq) "
    "SELECT count(*), min(seq) - 1 FROM added";

// Announces pushes once they are committed, many in one statement. Not in a push's own
// transaction: a transaction that notifies holds a database-wide lock through its commit, so
// with synchronous commit every push would wait for the one before it to reach the disk. An
// announcement need not be durable; its connection commits without waiting for the disk.
constexpr const char* kAnnounce =
    "SELECT pg_notify('kelmo_sync_changes', p) FROM unnest($1::text[]) AS p";

// The heads of several workspaces at once, for exchanges that arrived together.
constexpr const char* kHeads =
    "SELECT id, head_seq, compacted_seq FROM kelmo_sync_workspaces WHERE id = ANY($1::bytea[])";

// Rows after `$2` with the workspace's head and compaction point; the payloads of this
// process's own rows are left out (it applied them before it stored them).
constexpr const char* kCatchUp =
    "SELECT w.head_seq, w.compacted_seq, u.seq,"
    " CASE WHEN u.origin = $3 THEN NULL ELSE u.payload END "
    "FROM kelmo_sync_workspaces w "
    "LEFT JOIN kelmo_sync_updates u ON u.workspace_id = w.id AND u.seq > $2 "
    "WHERE w.id = $1 ORDER BY u.seq";

constexpr const char* kLatestSnapshot =
    "SELECT covers_seq, payload FROM kelmo_sync_snapshots WHERE workspace_id = $1 "
    "ORDER BY covers_seq DESC LIMIT 1";

constexpr const char* kCompact =
    "WITH snap AS ("
    "  INSERT INTO kelmo_sync_snapshots (workspace_id, covers_seq, payload) VALUES ($1, $2, $3)"
    "  ON CONFLICT (workspace_id, covers_seq) DO NOTHING RETURNING 1),"
    " mark AS ("
    "  UPDATE kelmo_sync_workspaces SET compacted_seq = greatest(compacted_seq, $2)"
    "  WHERE id = $1 RETURNING 1),"
    " old_rows AS ("
    "  DELETE FROM kelmo_sync_updates WHERE workspace_id = $1 AND seq <= $2 RETURNING 1),"
    " old_snapshots AS ("
    "  DELETE FROM kelmo_sync_snapshots WHERE workspace_id = $1 AND covers_seq < $2 RETURNING 1) "
    "SELECT (SELECT count(*) FROM mark), (SELECT count(*) FROM old_rows)";

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sends the announcements of committed pushes from a thread and connection of its own, so that
// a push does not wait for them; pushes committed while one statement runs go in the next.
class Announcer {
 public:
  explicit Announcer(std::string conninfo) : conninfo_(std::move(conninfo)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Announcer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void announce(std::string payload) {
    {
      std::lock_guard lock(mu_);
      if (!queued_set_.insert(payload).second) return;
      queued_.push_back(std::move(payload));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    pg::Conn conn;
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;  // stopping, nothing left to say
      std::vector<std::string> batch;
      batch.swap(queued_);
      queued_set_.clear();
      lock.unlock();
      if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        auto fresh = pg::connect(conninfo_);
        if (fresh && pg::exec(fresh->get(), "SET synchronous_commit = off"))
          conn = std::move(*fresh);
        else
          conn.reset();
      }
      auto told = conn ? pg::exec(conn.get(), kAnnounce, pg::Params().text_array(batch))
                       : StoreResult<pg::Result>(StoreError::io("no connection"));
      if (!told)
        logger().warn("pushes not announced count={} error={}", batch.size(), told.error().message);
      lock.lock();
    }
  }

  const std::string conninfo_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::string> queued_;
  std::unordered_set<std::string> queued_set_;
  bool stopping_ = false;
  std::thread thread_;
};

// Tells exchanges whether their workspace has rows they have not seen, for many workspaces in
// one query: the first exchange to find no query running sends one for itself and every
// exchange waiting by then; those that come while it runs go in the next. A query sent after a
// request was made sees everything committed before it.
class HeadCheck {
 public:
  struct Request {
    std::string id;
    std::int64_t head = 0;
    std::int64_t compacted = 0;
    bool found = false;
    bool done = false;
    std::optional<StoreError> error;
  };

  explicit HeadCheck(std::string conninfo) : pool_(std::move(conninfo), 1) {}

  void check(Request& request) {
    std::unique_lock lock(mu_);
    pending_.push_back(&request);
    while (!request.done) {
      if (running_) {
        finished_.wait(lock);
        continue;
      }
      running_ = true;
      std::vector<Request*> batch;
      batch.swap(pending_);
      lock.unlock();
      run(batch);
      lock.lock();
      for (Request* r : batch) r->done = true;
      running_ = false;
      finished_.notify_all();
    }
  }

 private:
  void run(const std::vector<Request*>& batch) {
    std::vector<std::vector<std::uint8_t>> ids;
    std::unordered_map<std::string, std::vector<Request*>> by_id;
    for (Request* r : batch) {
      auto& waiting = by_id[r->id];
      if (waiting.empty()) ids.emplace_back(r->id.begin(), r->id.end());
      waiting.push_back(r);
    }
    auto rows = pool_.exec(kHeads, pg::Params().bytes_array(ids));
    if (!rows) {
      for (Request* r : batch) r->error = rows.error();
      return;
    }
    for (int i = 0; i < rows->rows(); ++i) {
      auto id = rows->bytes(i, 0);
      auto it = by_id.find(std::string(id.begin(), id.end()));
      if (it == by_id.end()) continue;
      for (Request* r : it->second) {
        r->found = true;
        r->head = rows->int64(i, 1);
        r->compacted = rows->int64(i, 2);
      }
    }
  }

  pg::Pool pool_;  // one connection of its own, so that a check never waits behind a push
  std::mutex mu_;
  std::condition_variable finished_;
  std::vector<Request*> pending_;
  bool running_ = false;
};

// What the store's workspaces share: the pool, this process's origin and the options.
struct Shared {
  PostgresStoreOptions options;
  std::unique_ptr<pg::Pool> pool;
  std::vector<std::uint8_t> origin;  // 16 random bytes naming this store's rows
  std::string origin_hex;
  std::unique_ptr<Announcer> announcer;
  std::unique_ptr<HeadCheck> heads;
};

class PgLog : public WorkspaceLog {
 public:
  // `applied` is the head the load saw, in a query begun at `loaded_at`.
  PgLog(std::shared_ptr<Shared> shared, std::string id, std::int64_t applied,
        Clock::time_point loaded_at, std::size_t records, std::size_t bytes)
      : shared_(std::move(shared)),
        id_(std::move(id)),
        id_hex_(hex(as_bytes(id_))),
        applied_(applied),
        last_catch_up_(loaded_at),
        records_(records),
        bytes_(bytes),
        queue_([this](const CommitQueue::Batch& batch) { return write(batch); }) {}

  StoreResult<std::uint64_t> append(std::vector<std::uint8_t> record) override {
    const std::size_t size = record.size();
    ZUVO_ASSIGN_OR_RETURN(std::uint64_t ticket, queue_.push(std::move(record)));
    records_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(size, std::memory_order_relaxed);
    return ticket;
  }
  std::uint64_t last_ticket() const override { return queue_.last_ticket(); }
  StoreResult<void> wait_durable(std::uint64_t ticket) override { return queue_.wait(ticket); }

  StoreResult<StoredHistory> catch_up(Clock::time_point arrived) override {
    // A query begun after the caller arrived already saw everything committed before it.
    if (last_catch_up_ > arrived) return StoredHistory{};
    const Clock::time_point asked = Clock::now();
    HeadCheck::Request request;
    request.id = id_;
    shared_->heads->check(request);
    if (request.error) return *request.error;
    if (!request.found) return StoreError::io("workspace row is missing from the database");
    std::int64_t applied = applied_.load();
    if (request.head <= applied && request.compacted <= applied) {
      last_catch_up_ = asked;
      return StoredHistory{};
    }
    ZUVO_ASSIGN_OR_RETURN(pg::Result rows,
                          shared_->pool->exec(kCatchUp, pg::Params().text(id_).int64(applied).bytes(
                                                            shared_->origin)));
    if (rows.rows() == 0) return StoreError::io("workspace row is missing from the database");
    StoredHistory out;
    const std::int64_t head = rows.int64(0, 0);
    const std::int64_t compacted = rows.int64(0, 1);
    if (compacted > applied) {
      // Rows this process had not seen were compacted away: the snapshot holds them.
      ZUVO_ASSIGN_OR_RETURN(pg::Result snap,
                            shared_->pool->exec(kLatestSnapshot, pg::Params().text(id_)));
      if (snap.rows() == 0) return StoreError::damaged("compacted workspace has no snapshot");
      auto bytes = snap.bytes(0, 1);
      out.snapshot = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    }
    for (int i = 0; i < rows.rows(); ++i) {
      if (rows.is_null(i, 2) || rows.is_null(i, 3)) continue;
      auto bytes = rows.bytes(i, 3);
      out.updates.emplace_back(bytes.begin(), bytes.end());
    }
    raise_applied(head);
    last_catch_up_ = asked;
    return out;
  }

  bool compaction_due() const override {
    return !compacting_.load(std::memory_order_relaxed) &&
           (records_.load(std::memory_order_relaxed) >= shared_->options.compact_after_records ||
            bytes_.load(std::memory_order_relaxed) >= shared_->options.compact_after_bytes);
  }

  StoreResult<std::optional<std::uint64_t>> begin_compaction() override {
    if (compacting_.exchange(true)) return std::optional<std::uint64_t>();
    // The caller caught up just now: its document holds every row up to applied_ (its own rows
    // committed below that number included).
    records_ = 0;
    bytes_ = 0;
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(applied_.load()));
  }

  StoreResult<void> finish_compaction(std::uint64_t token,
                                      std::vector<std::uint8_t> snapshot) override {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{compacting_};
    if (token == 0 || snapshot.empty()) return {};
    ZUVO_TRY(shared_->pool->exec(
        kCompact, pg::Params().text(id_).int64(static_cast<std::int64_t>(token)).bytes(snapshot)));
    return {};
  }

 private:
  void raise_applied(std::int64_t head) {
    std::int64_t seen = applied_.load();
    while (seen < head && !applied_.compare_exchange_weak(seen, head)) {
    }
  }

  StoreResult<void> write(const CommitQueue::Batch& batch) {
    pg::Params params;
    params.text(id_).bytes(shared_->origin).bytes_array(batch);
    ZUVO_ASSIGN_OR_RETURN(pg::Result done, shared_->pool->exec(kAppend, params));
    const auto count = static_cast<std::int64_t>(batch.size());
    if (done.rows() != 1 || done.int64(0, 0) != count)
      return StoreError::io("workspace row is missing from the database");
    // Numbered right after everything this process had seen: nothing to catch up for them.
    std::int64_t base = done.int64(0, 1);
    applied_.compare_exchange_strong(base, base + count);
    // Stored. A lost announcement only leaves other processes' event streams silent; their
    // exchanges catch up regardless.
    shared_->announcer->announce(shared_->origin_hex + ":" + id_hex_);
    return {};
  }

  const std::shared_ptr<Shared> shared_;
  const std::string id_;
  const std::string id_hex_;
  // Every row up to here is in the document (raised by catch-ups and by this process's own
  // appends that directly followed it).
  std::atomic<std::int64_t> applied_;
  // Guarded by the workspace's lock (catch_up and begin_compaction are called under it).
  Clock::time_point last_catch_up_;
  std::atomic<std::size_t> records_;
  std::atomic<std::size_t> bytes_;
  std::atomic<bool> compacting_{false};
  CommitQueue queue_;
};

class PostgresStore : public WorkspaceStore {
 public:
  explicit PostgresStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~PostgresStore() override { stop_listener(); }

  StoreResult<std::optional<Opened>> open(const std::string& workspace_id) override {
    const Clock::time_point started = Clock::now();
    ZUVO_ASSIGN_OR_RETURN(pg::Result rows,
                          shared_->pool->exec(kLoad, pg::Params().text(workspace_id)));
    if (rows.rows() == 0 || rows.int64(0, 0) != 0) return std::optional<Opened>();
    Opened opened;
    const std::int64_t head = rows.int64(0, 1);
    std::size_t records = 0, bytes = 0;
    for (int i = 1; i < rows.rows(); ++i) {
      auto payload = rows.bytes(i, 2);
      if (rows.int64(i, 0) == 1) {
        opened.history.snapshot =
            std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
      } else {
        opened.history.updates.emplace_back(payload.begin(), payload.end());
        ++records;
        bytes += payload.size();
      }
    }
    opened.log = std::make_shared<PgLog>(shared_, workspace_id, head, started, records, bytes);
    return std::optional<Opened>(std::move(opened));
  }

  StoreResult<Opened> create(const std::string& workspace_id) override {
    ZUVO_TRY(shared_->pool->exec(kCreate, pg::Params().text(workspace_id)));
    ZUVO_ASSIGN_OR_RETURN(std::optional<Opened> opened, open(workspace_id));
    if (!opened) return StoreError::io("created workspace row vanished");
    return std::move(*opened);
  }

  void set_remote_change_handler(RemoteChangeHandler handler) override {
    std::lock_guard lock(handler_mu_);
    handler_ = std::move(handler);
  }

  StoreResult<void> start_listener() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return StoreError::io("eventfd failed");
    // The first connection is made here so that a bad connection string fails the open.
    ZUVO_ASSIGN_OR_RETURN(pg::Conn conn, listen_connection());
    listener_ = std::thread([this, c = std::move(conn)]() mutable { listen(std::move(c)); });
    return {};
  }

 private:
  StoreResult<pg::Conn> listen_connection() {
    ZUVO_ASSIGN_OR_RETURN(pg::Conn conn, pg::connect(shared_->options.conninfo));
    // The channel name is a constant of this file, not input.
    ZUVO_TRY(pg::exec(conn.get(), "LISTEN kelmo_sync_changes"));
    return conn;
  }

  void listen(pg::Conn conn) {
    auto delay = std::chrono::milliseconds(100);
    while (!stopping_) {
      if (!conn) {
        auto fresh = listen_connection();
        if (!fresh) {
          logger().warn("notification listener cannot connect error={}", fresh.error().message);
          if (!sleep_or_stop(delay)) return;
          delay = std::min(delay * 2, std::chrono::milliseconds(5000));
          continue;
        }
        conn = std::move(*fresh);
        delay = std::chrono::milliseconds(100);
      }
      pollfd fds[2] = {{PQsocket(conn.get()), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, 30000) < 0 && errno != EINTR) {
        conn.reset();
        continue;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      if (PQconsumeInput(conn.get()) == 0) {
        logger().warn("notification listener lost its connection error={}",
                      pg::one_line(PQerrorMessage(conn.get())));
        conn.reset();
        continue;
      }
      while (PGnotify* n = PQnotifies(conn.get())) {
        deliver(n->extra ? n->extra : "");
        PQfreemem(n);
      }
    }
  }

  void deliver(std::string_view payload) {
    const std::size_t colon = payload.find(':');
    if (colon == std::string_view::npos) return;
    if (payload.substr(0, colon) == shared_->origin_hex) return;  // our own push
    std::optional<std::string> id = unhex(payload.substr(colon + 1));
    if (!id) return;
    RemoteChangeHandler handler;
    {
      std::lock_guard lock(handler_mu_);
      handler = handler_;
    }
    if (handler) handler(*id);
  }

  bool sleep_or_stop(std::chrono::milliseconds delay) {
    pollfd fd{wake_, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(delay.count()));
    return !stopping_;
  }

  void stop_listener() {
    stopping_ = true;
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      (void)::write(wake_, &one, sizeof one);
    }
    if (listener_.joinable()) listener_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  const std::shared_ptr<Shared> shared_;
  std::mutex handler_mu_;
  RemoteChangeHandler handler_;
  std::thread listener_;
  std::atomic<bool> stopping_{false};
  int wake_ = -1;
};

}  // namespace

StoreResult<std::shared_ptr<WorkspaceStore>> open_postgres_store(PostgresStoreOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->origin.resize(16);
  if (RAND_bytes(shared->origin.data(), 16) != 1) return StoreError::io("no random bytes");
  std::vector<pg::Conn> conns;
  const std::size_t size = std::max<std::size_t>(1, options.pool_size);
  for (std::size_t i = 0; i < size; ++i) {
    ZUVO_ASSIGN_OR_RETURN(pg::Conn conn, pg::connect(options.conninfo));
    conns.push_back(std::move(conn));
  }
  {
    PGconn* conn = conns.front().get();
    ZUVO_TRY(pg::exec(conn, "BEGIN"));
    for (const char* statement : kSchema) {
      if (auto done = pg::exec(conn, statement); !done) {
        (void)pg::exec(conn, "ROLLBACK");
        return done.error();
      }
    }
    ZUVO_TRY(pg::exec(conn, "COMMIT"));
  }
  shared->pool = std::make_unique<pg::Pool>(options.conninfo, std::move(conns));
  shared->origin_hex = hex(shared->origin);
  shared->announcer = std::make_unique<Announcer>(options.conninfo);
  shared->heads = std::make_unique<HeadCheck>(options.conninfo);
  shared->options = std::move(options);
  auto store = std::make_shared<PostgresStore>(std::move(shared));
  ZUVO_TRY(store->start_listener());
  return std::shared_ptr<WorkspaceStore>(std::move(store));
}

}  // namespace kelmo::sync_server
