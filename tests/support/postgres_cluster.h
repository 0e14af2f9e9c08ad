#pragma once
// A throw-away PostgreSQL cluster for tests: initdb into a fresh folder under /tmp, the server
// on a Unix socket in that folder (no TCP), trust authentication, stopped and removed when the
// object goes. The server runs as a child of the test process and dies with it.
//
// PostgreSQL refuses to run as root: when the test runs as root, the cluster belongs to
// "nobody", which initdb and the server run as, with the folder given to it. The database user
// is always "kelmo".
//
//   auto cluster = TestPostgresCluster::start();
//   ASSERT_TRUE(cluster) << cluster.error();
//   PGconn* conn = PQconnectdb(cluster->conninfo().c_str());

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace kelmo::test_support {

class TestPostgresCluster {
 public:
  struct Options {
    // Off only where durability is not what a test checks.
    bool fsync = true;
    int max_connections = 100;
  };

  // The started cluster, or why it could not start (missing binaries name the package).
  class Started {
   public:
    explicit operator bool() const { return std::holds_alternative<Ptr>(v_); }
    TestPostgresCluster* operator->() const { return std::get<Ptr>(v_).get(); }
    TestPostgresCluster& operator*() const { return *std::get<Ptr>(v_); }
    const std::string& error() const;

   private:
    using Ptr = std::unique_ptr<TestPostgresCluster>;
    friend class TestPostgresCluster;
    std::variant<Ptr, std::string> v_;
  };
  static Started start(Options options);
  static Started start() { return start(Options{}); }

  ~TestPostgresCluster();
  TestPostgresCluster(const TestPostgresCluster&) = delete;
  TestPostgresCluster& operator=(const TestPostgresCluster&) = delete;

  // A libpq connection string for `database` on this cluster.
  std::string conninfo(const std::string& database = "postgres") const;
  const std::filesystem::path& dir() const { return dir_; }
  // The server's log so far (for failure messages).
  std::string server_log() const;

  // Where the binaries are looked for: $KELMO_PG_BIN, else /usr/lib/postgresql/15/bin.
  static std::filesystem::path bin_dir();

 private:
  TestPostgresCluster() = default;
  void stop();

  std::filesystem::path dir_;
  pid_t server_ = -1;
};

}  // namespace kelmo::test_support
