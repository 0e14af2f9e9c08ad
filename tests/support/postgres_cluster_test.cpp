// The throw-away cluster starts, serves on its own socket only, and leaves nothing behind.

#include "postgres_cluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace kelmo::test_support {
namespace {

TEST(TestPostgresCluster, ServesOnItsOwnSocketAndIsRemovedAfterwards) {
  // Declared outside the block because dir() returns a reference into the cluster, which is
  // destroyed before the last check; the assignment copies the path.
  std::filesystem::path dir;
  {
    auto cluster = TestPostgresCluster::start({.fsync = false});
    ASSERT_TRUE(cluster) << cluster.error();
    dir = cluster->dir();
    PGconn* conn = PQconnectdb(cluster->conninfo().c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    PGresult* r =
        PQexecParams(conn, "SHOW listen_addresses", 0, nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    // An empty listen_addresses means the server opens no TCP port.
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "");
    PQclear(r);
    r = PQexecParams(conn, "SELECT current_user", 0, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "kelmo");
    PQclear(r);
    PQfinish(conn);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(TestPostgresCluster, MissingBinariesFailWithAClearMessage) {
  ::setenv("KELMO_PG_BIN", "/nonexistent/postgresql/bin", 1);
  auto cluster = TestPostgresCluster::start();
  ::unsetenv("KELMO_PG_BIN");
  // The variable is already unset here because a failing ASSERT_FALSE returns from the test at
  // once, which would leave the bad path set for later tests in this process.
  ASSERT_FALSE(cluster);
  EXPECT_NE(cluster.error().find("scripts/setup.sh"), std::string::npos) << cluster.error();
}

}  // namespace
}  // namespace kelmo::test_support
