#pragma once
// A small layer over libpq: owned connections and results, parameters in binary form, a
// connection pool. Statements are always sent with PQexecParams.

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelmo/sync_server/workspace_store.h"

namespace kelmo::sync_server::pg {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  PGresult* get() const { return r_.get(); }
  int rows() const { return PQntuples(r_.get()); }
  bool is_null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  // Binary-format columns.
  std::span<const std::uint8_t> bytes(int row, int col) const;
  std::int64_t int64(int row, int col) const;

 private:
  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> r_;
};

// Parameters, each sent in binary form with its type given.
class Params {
 public:
  Params& bytes(std::span<const std::uint8_t> value);
  Params& text(std::string_view value);  // sent as bytea: the exact bytes, whatever they are
  Params& int64(std::int64_t value);
  // One-dimensional bytea[] and text[] (the texts must be valid in the database's encoding).
  Params& bytes_array(const std::vector<std::vector<std::uint8_t>>& values);
  Params& text_array(const std::vector<std::string>& values);

  int count() const { return static_cast<int>(values_.size()); }
  const unsigned* types() const { return types_.data(); }
  const char* const* values() const;
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  Params& add(unsigned type, std::vector<char> value);
  std::vector<unsigned> types_;
  std::vector<std::vector<char>> values_;
  mutable std::vector<const char*> pointers_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// libpq's multi-line messages as one line.
std::string one_line(const char* message);

// Runs one statement; results come back in binary form. Fails unless the statement succeeded.
StoreResult<Result> exec(PGconn* conn, const char* sql, const Params& params = Params());

StoreResult<Conn> connect(const std::string& conninfo);

// Connections handed out one caller at a time; a broken one is reset when next handed out.
class Pool {
 public:
  Pool(std::string conninfo, std::vector<Conn> conns);
  // `size` connections, each made when first needed.
  Pool(std::string conninfo, std::size_t size);

  class Lease {
   public:
    Lease(Pool& pool, Conn conn) : pool_(&pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (conn_) pool_->give_back(std::move(conn_));
    }
    PGconn* get() const { return conn_.get(); }

   private:
    Pool* pool_;
    Conn conn_;
  };
  StoreResult<Lease> acquire();
  // Runs one statement on a pooled connection, again on a new connection when the first one
  // turns out to be broken (the server restarted, say). Only for statements that may run twice:
  // reads, and appends whose second copy changes nothing but space.
  StoreResult<Result> exec(const char* sql, const Params& params = Params());

 private:
  void give_back(Conn conn);
  const std::string conninfo_;
  std::mutex mu_;
  std::condition_variable free_;
  std::vector<Conn> idle_;
};

}  // namespace kelmo::sync_server::pg
