// libFuzzer target: the request body of a sync push, applied to a workspace on the file backend.
// The first byte picks the form of the rest:
//   even  the rest is the body as it stands (sync envelope and all)
//   odd   the rest is an update-stream body, sealed in a valid update envelope (a checksum would
//         stop almost every mutation) and sent inside a sync envelope claiming nothing
// Each run starts from a workspace holding a small known history. Any outcome is fine but a
// crash, a status other than 200, 400 or 404, an answer that is not an envelope, a refused body
// that still changed what is stored, or an accepted one whose answered version is not what a
// reload of the stored workspace gives.
//
// KELMO_FUZZ_DIR names the data directory to use (a memory-backed one keeps fsyncs cheap).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "encoding/envelope.h"
#include "kelmo/core/sync_envelope.h"
#include "kelmo/sync_server/file_store.h"
#include "kelmo/sync_server/sync_service.h"
#include "sync_route.h"
#include "workspace_id.h"
#include "zuvo/doc.h"
#include "zuvo/encoding.h"

namespace {

using namespace kelmo::sync_server;

constexpr const char* kWorkspace = "fuzzed";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sync push fuzzer: %s\n", what);
  std::abort();
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<SyncService> service;
  std::vector<std::uint8_t> base_updates;
  zuvo::VersionVector base_version;
};

Fixture& fixture() {
  static Fixture* made = [] {
    auto* f = new Fixture;
    const char* env = std::getenv("KELMO_FUZZ_DIR");
    f->dir = env && *env ? std::filesystem::path(env)
                         : std::filesystem::temp_directory_path() /
                               ("kelmo-sync-push-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(f->dir);
    auto store = open_file_store(f->dir);
    if (!store) fail("the data directory does not open");
    SyncServiceOptions options;
    options.idle_timeout = std::chrono::seconds(0);  // every unload_idle() drops the workspace
    f->service = std::make_unique<SyncService>(std::move(*store), options);

    zuvo::ZuvoDoc doc;
    (void)doc.set_peer_id(7);
    (void)doc.get_text("text").insert(0, "base text");
    (void)doc.get_map("map").insert("key", zuvo::ZuvoValue(std::string("value")));
    doc.commit();
    f->base_updates = zuvo::export_doc(doc, zuvo::ExportMode::updates({})).value();
    f->base_version = doc.oplog_vv();
    return f;
  }();
  return *made;
}

// Forgets the workspace in memory and on disk.
void reset(Fixture& f) {
  f.service->unload_idle();
  std::error_code ec;
  std::filesystem::remove_all(f.dir / "workspaces" / workspace_folder_name(kWorkspace), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  reset(f);
  if (f.service->exchange(kWorkspace, {}, f.base_updates).status != ExchangeStatus::ok)
    fail("the base history is refused");

  std::string body;
  if (data[0] % 2 == 0) {
    body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    const std::vector<uint8_t> updates = zuvo::encoding::encode_with(
        zuvo::EncodeMode::FastUpdates,
        [&](zuvo::Bytes& out) { out.insert(out.end(), data + 1, data + size); });
    auto sealed = kelmo::encode_sync_envelope({updates, zuvo::VersionVector{}}).value();
    body.assign(sealed.begin(), sealed.end());
  }

  SyncAnswer answer = answer_sync(*f.service, kWorkspace, body);
  const unsigned status = answer.response.status;
  if (status != 200 && status != 400 && status != 404) fail("unexpected status");
  std::optional<zuvo::VersionVector> answered;
  if (status == 200) {
    const auto& text = answer.response.body;
    auto decoded = kelmo::decode_sync_envelope(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!decoded) fail("a 200 answer is not a sync envelope");
    if (!decoded->version_vector.includes_vv(f.base_version)) fail("the answer lost history");
    answered = decoded->version_vector;
  }

  // What a reload of the stored workspace holds.
  f.service->unload_idle();
  ExchangeResult reloaded = f.service->exchange(kWorkspace, {}, {});
  if (reloaded.status != ExchangeStatus::ok) fail("the stored workspace does not reload");
  if (answered) {
    if (reloaded.server_version != *answered) fail("the answered version is not what is stored");
  } else if (reloaded.server_version != f.base_version) {
    fail("a refused body changed what is stored");
  }
  return 0;
}
