#pragma once
// The storage backends the service tests run against, each on storage of its own that outlives
// the stores opened on it (so a test can stop a service and start another on the same data).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kelmo/sync_server/file_store.h"
#include "kelmo/sync_server/postgres_store.h"
#include "kelmo/sync_server/sync_service.h"
#include "kelmo/sync_server/workspace_store.h"
#include "postgres_cluster.h"
#include "temp_dir.h"

namespace kelmo::sync_server::testing {

enum class BackendKind { files, postgres };

inline std::string backend_name(const ::testing::TestParamInfo<BackendKind>& info) {
  return info.param == BackendKind::files ? "Files" : "Postgres";
}

class Backend {
 public:
  virtual ~Backend() = default;
  // A new store on this backend's storage; a test destroys the previous one first where the
  // backend allows only one (files).
  virtual std::shared_ptr<WorkspaceStore> open_store() = 0;
};

std::unique_ptr<Backend> make_backend(BackendKind kind);

class FileBackend : public Backend {
 public:
  explicit FileBackend(FileStoreOptions options = {}) : options_(std::move(options)) {}
  std::shared_ptr<WorkspaceStore> open_store() override {
    auto store = open_file_store(dir_.path(), options_);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message);
    return store ? *store : nullptr;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  FileStoreOptions& options() { return options_; }

 private:
  test_support::TempDir dir_{"kelmo-sync-store"};
  FileStoreOptions options_;
};

class PostgresBackend : public Backend {
 public:
  PostgresBackend() {
    if (!cluster_) ADD_FAILURE() << "no PostgreSQL cluster: " << cluster_.error();
  }
  std::shared_ptr<WorkspaceStore> open_store() override {
    if (!cluster_) return nullptr;
    PostgresStoreOptions options = options_;
    options.conninfo = cluster_->conninfo();
    auto store = open_postgres_store(options);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message);
    return store ? *store : nullptr;
  }
  PostgresStoreOptions& options() { return options_; }
  std::string conninfo() const { return cluster_ ? cluster_->conninfo() : ""; }

 private:
  test_support::TestPostgresCluster::Started cluster_ = test_support::TestPostgresCluster::start();
  PostgresStoreOptions options_;
};

}  // namespace kelmo::sync_server::testing
