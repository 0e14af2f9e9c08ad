/*
 * Runs SQL through libpq with binary parameters and results, over a fixed number of connection
 * slots. Params collects encoded values, the free exec sends them and turns a failure into a
 * one-line error, and Result reads the columns back. Pool::exec sits on top: it borrows a
 * connection through acquire, which replaces a broken one, and tries a second time if the
 * connection was lost during the statement. Slots are shared under mu_, and a caller waits while
 * none is idle.
 */
#include "pg.h"

#include <cstring>

#include "log.h"

namespace kelmo::sync_server::pg {

namespace {

// PostgreSQL's built-in types have fixed OIDs, so they need no lookup on the server.
constexpr unsigned kByteaOid = 17;
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kTextOid = 25;
constexpr unsigned kByteaArrayOid = 1001;
constexpr unsigned kTextArrayOid = 1009;

// The binary array form: dimensions, flags, element type, then per dimension its size and
// lower bound, then each element as a length and its bytes; all integers big-endian.
template <typename Values>
std::vector<char> binary_array(unsigned element_type, const Values& values);

void put_be32(std::vector<char>& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(v >> shift));
}

}  // namespace

std::string one_line(const char* message) {
  std::string out;
  bool space = false;
  for (const char* p = message ? message : ""; *p; ++p) {
    const bool blank = *p == '\n' || *p == '\t' || *p == ' ' || *p == '\r';
    if (blank) {
      // A run of blanks is only remembered here and written before the next visible character,
      // which drops leading and trailing blanks. "a\n  b\n" becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += *p;
  }
  return out;
}

// The span points into the result's own memory and is valid only while this Result lives. An SQL
// null reads as an empty span.
std::span<const std::uint8_t> Result::bytes(int row, int col) const {
  return {reinterpret_cast<const std::uint8_t*>(PQgetvalue(r_.get(), row, col)),
          static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
}

std::int64_t Result::int64(int row, int col) const {
  std::span<const std::uint8_t> b = bytes(row, col);
  // A value that is not eight bytes long, such as a null, reads as 0, so callers cannot tell it
  // from a stored zero.
  if (b.size() != 8) return 0;
  std::uint64_t v = 0;
  for (std::uint8_t byte : b) v = (v << 8) | byte;
  return static_cast<std::int64_t>(v);
}

// The four vectors run in parallel, one entry per parameter, and must grow together. Format 1
// means binary.
Params& Params::add(unsigned type, std::vector<char> value) {
  types_.push_back(type);
  lengths_.push_back(static_cast<int>(value.size()));
  formats_.push_back(1);
  values_.push_back(std::move(value));
  return *this;
}

Params& Params::bytes(std::span<const std::uint8_t> value) {
  return add(kByteaOid, std::vector<char>(value.begin(), value.end()));
}

Params& Params::text(std::string_view value) {
  return add(kByteaOid, std::vector<char>(value.begin(), value.end()));
}

Params& Params::int64(std::int64_t value) {
  std::vector<char> out;
  const auto v = static_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  return add(kInt8Oid, std::move(out));
}

namespace {

template <typename Values>
std::vector<char> binary_array(unsigned element_type, const Values& values) {
  // The header is five 4-byte integers, hence 20. Two values of 3 and 5 bytes need 20 + 7 + 9 =
  // 36.
  std::size_t total = 20;
  for (const auto& v : values) total += 4 + v.size();
  std::vector<char> out;
  out.reserve(total);
  put_be32(out, 1);
  // Flag 0 says that the array holds no nulls. The final 1 of the header is the lower bound, since
  // SQL arrays count from 1.
  put_be32(out, 0);
  put_be32(out, element_type);
  put_be32(out, static_cast<std::uint32_t>(values.size()));
  put_be32(out, 1);
  for (const auto& v : values) {
    put_be32(out, static_cast<std::uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

}  // namespace

Params& Params::bytes_array(const std::vector<std::vector<std::uint8_t>>& values) {
  return add(kByteaArrayOid, binary_array(kByteaOid, values));
}

Params& Params::text_array(const std::vector<std::string>& values) {
  return add(kTextArrayOid, binary_array(kTextOid, values));
}

// The pointers are rebuilt on each call because adding values can move the vectors. The result
// holds until the next add or values call, and since pointers_ is written even though the method
// is const, threads must not share one Params.
const char* const* Params::values() const {
  pointers_.clear();
  for (const auto& v : values_) pointers_.push_back(v.data());
  return pointers_.data();
}

StoreResult<Result> exec(PGconn* conn, const char* sql, const Params& params) {
  Result result(PQexecParams(conn, sql, params.count(), params.types(), params.values(),
                             params.lengths(), params.formats(), 1));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  // libpq returns no result at all when it is out of memory or cannot send, and then only the
  // connection has the message.
  std::string message =
      one_line(result.get() ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn));
  if (message.empty()) message = one_line(PQerrorMessage(conn));
  return StoreError::io("postgresql: " + message);
}

StoreResult<Conn> connect(const std::string& conninfo) {
  Conn conn(PQconnectdb(conninfo.c_str()));
  if (!conn) return StoreError::io("postgresql: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK)
    return StoreError::io("postgresql: " + one_line(PQerrorMessage(conn.get())));
  // The server's notices (a connection being cut, say) go to the log, not to stderr raw.
  PQsetNoticeProcessor(
      conn.get(),
      [](void*, const char* message) { logger().info("postgresql notice: {}", one_line(message)); },
      nullptr);
  // Every commit this store makes must be on disk before it answers, whatever the server's
  // default.
  ZUVO_TRY(exec(conn.get(), "SET synchronous_commit = on"));
  // Both settings belong to the session, so a replacement connection needs them too; acquire gets
  // them by going through connect.
  ZUVO_TRY(exec(conn.get(), "SET client_min_messages = warning"));
  return conn;
}

Pool::Pool(std::string conninfo, std::vector<Conn> conns)
    : conninfo_(std::move(conninfo)), idle_(std::move(conns)) {}

Pool::Pool(std::string conninfo, std::size_t size) : conninfo_(std::move(conninfo)) {
  // The slots start without a connection. PQstatus reports a null one as bad, so acquire connects
  // on first use.
  idle_.resize(size);
}

StoreResult<Pool::Lease> Pool::acquire() {
  Conn conn;
  {
    std::unique_lock lock(mu_);
    free_.wait(lock, [&] { return !idle_.empty(); });
    conn = std::move(idle_.back());
    idle_.pop_back();
  }
  // Connecting happens outside the lock, so other callers can take idle connections meanwhile.
  // PQstatus does not ask the server, so a cut connection may show only when a statement fails.
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    auto fresh = connect(conninfo_);
    if (!fresh) {
      give_back(std::move(conn));  // keep the slot; the next caller tries again
      return fresh.error();
    }
    conn = std::move(*fresh);
  }
  return Lease(*this, std::move(conn));
}

StoreResult<Result> Pool::exec(const char* sql, const Params& params) {
  for (int attempt = 0;; ++attempt) {
    ZUVO_ASSIGN_OR_RETURN(Lease conn, acquire());
    StoreResult<Result> done = pg::exec(conn.get(), sql, params);
    // An SQL error on a working connection is returned at once; only a lost connection earns the
    // one retry. The first try may have taken effect before the loss, so the statement must bear
    // being run twice.
    if (done || attempt > 0 || PQstatus(conn.get()) == CONNECTION_OK) return done;
  }
}

void Pool::give_back(Conn conn) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }
  free_.notify_one();
}

}  // namespace kelmo::sync_server::pg
