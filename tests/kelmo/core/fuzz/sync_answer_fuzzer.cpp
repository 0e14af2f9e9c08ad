// libFuzzer target: what a sync server can send. The first byte picks the form of the rest:
//   even  the rest is the answer as it stands (envelope and all)
//   odd   the rest is an update-stream body, sealed in a valid update envelope (a checksum would
//         stop almost every mutation) and sent inside a valid sync envelope
// The answer is applied to a real workspace, as after a pull. Any outcome is fine but a crash, a
// refused answer that still changed the workspace or its files, or an accepted one after which
// the workspace no longer opens.
//
// KELMO_FUZZ_DIR names the data directory to use (a memory-backed one keeps saves cheap).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zuvo/encoding/envelope.h"
#include "kelmo/core/sync_envelope.h"
#include "kelmo/core/workspace.h"
#include "zuvo/encoding.h"
#include "fuzz_data_dir.h"

namespace {

std::filesystem::path data_dir() { return kelmo::fuzz::data_dir("kelmo-sync-fuzz"); }

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A small workspace with a page, configured for sync, written once; every run starts from it.
struct Pristine {
  std::string workspace;
  std::string settings;
  std::string sync_state;
};

const Pristine& pristine() {
  static const Pristine files = [] {
    const auto dir = data_dir();
    std::error_code ec;
    for (const char* name : {"workspace.zuvo", "settings.json", "sync-state.json"})
      std::filesystem::remove(dir / name, ec);
    auto ws = kelmo::KelmoWorkspace::open(kelmo::KelmoConfig::for_data_dir(dir, "default").value())
                  .value();
    (void)ws.update_settings({"http://sync.test", "pw", std::nullopt});
    (void)ws.create_page(std::string("Fuzzed"));
    (void)ws.save_sync_state();
    return Pristine{read(dir / "workspace.zuvo"), read(dir / "settings.json"),
                    read(dir / "sync-state.json")};
  }();
  return files;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sync answer fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Pristine& start = pristine();
  const auto dir = data_dir();
  write(dir / "workspace.zuvo", start.workspace);
  write(dir / "settings.json", start.settings);
  write(dir / "sync-state.json", start.sync_state);

  std::vector<uint8_t> answer;
  if (data[0] % 2 == 0) {
    answer.assign(data + 1, data + size);
  } else {
    const std::vector<uint8_t> updates = zuvo::encoding::encode_with(
        zuvo::EncodeMode::FastUpdates,
        [&](zuvo::Bytes& out) { out.insert(out.end(), data + 1, data + size); });
    answer = kelmo::encode_sync_envelope({updates, zuvo::VersionVector{{1, 1}}}).value();
  }

  auto ws = kelmo::KelmoWorkspace::open(kelmo::KelmoConfig::for_data_dir(dir, "default").value());
  if (!ws) fail("the pristine workspace did not open");
  const zuvo::VersionVector before = ws->doc().oplog_vv();
  auto applied = ws->apply_sync_response(answer.size(), answer);
  if (!applied) {
    if (ws->doc().oplog_vv() != before) fail("a refused answer changed the document");
    if (read(dir / "workspace.zuvo") != start.workspace) fail("a refused answer changed the file");
    if (read(dir / "sync-state.json") != start.sync_state) {
      fail("a refused answer changed the checkpoint");
    }
    return 0;
  }
  // Whatever was merged must read back from the file, and the workspace must stay usable.
  auto reopened =
      kelmo::KelmoWorkspace::open(kelmo::KelmoConfig::for_data_dir(dir, "default").value());
  if (!reopened) {
    std::fprintf(stderr, "%s\n", reopened.error().message().c_str());
    fail("the workspace no longer opens after an accepted answer");
  }
  if (!reopened->doc().oplog_vv().includes_vv(ws->doc().oplog_vv())) {
    fail("the file lacks what the accepted answer merged");
  }
  (void)reopened->view(std::nullopt);
  (void)reopened->search_pages("a");
  if (!reopened->create_page(std::string("after"))) fail("no page can be created after the answer");
  return 0;
}
