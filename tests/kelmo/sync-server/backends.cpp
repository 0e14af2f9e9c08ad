#include "backends.h"

namespace kelmo::sync_server::testing {

std::unique_ptr<Backend> make_backend(BackendKind kind) {
  switch (kind) {
    case BackendKind::files:
      return std::make_unique<FileBackend>();
    case BackendKind::postgres:
      return std::make_unique<PostgresBackend>();
  }
  ADD_FAILURE() << "no such backend";
  return nullptr;
}

}  // namespace kelmo::sync_server::testing
