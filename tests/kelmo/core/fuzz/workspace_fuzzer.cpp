// libFuzzer target: a workspace opened from a hostile workspace.zuvo. The input is the snapshot
// body; it is sealed in a valid envelope (a checksum would stop almost every mutation) and
// written where the workspace file lives, then the workspace is opened and every read and a few
// edits run over whatever loaded. Any answer is fine as long as nothing crashes.
//
// KELMO_FUZZ_DIR names the data directory to use (a memory-backed one keeps saves cheap).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zuvo/encoding/envelope.h"
#include "kelmo/core/workspace.h"
#include "zuvo/encoding.h"
#include "fuzz_data_dir.h"

namespace {

std::filesystem::path data_dir() { return kelmo::fuzz::data_dir("kelmo-ws-fuzz"); }

void exercise(kelmo::KelmoWorkspace& ws) {
  (void)ws.view(std::nullopt);
  (void)ws.recent_pages();
  (void)ws.search_pages("a");
  (void)ws.search_pages("");
  auto pages = ws.list_pages();
  if (!pages) return;
  for (const auto& summary : *pages) {
    auto page = ws.get_page(summary.id);
    (void)ws.read_note(summary.id);
    if (!page) continue;
    kelmo::UpdatePageRequest edit{summary.id, {}, page->revision};
    kelmo::BlockInput added;
    added.kind = "paragraph";
    added.text = "x";
    edit.mutations.push_back(kelmo::InsertBlockMutation{added, 0});
    if (!page->blocks.empty()) {
      kelmo::BlockInput changed;
      changed.id = page->blocks.back().id;
      changed.kind = "paragraph";
      changed.text = "y";
      edit.mutations.push_back(kelmo::UpdateBlockMutation{changed});
    }
    (void)ws.update_page(edit);
  }
  if (!pages->empty()) {
    (void)ws.resolve_page_link(pages->front().title);
    (void)ws.delete_page(pages->back().id);
  }
  (void)ws.create_page(std::string("fuzz"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path dir = data_dir();
  std::error_code ec;
  for (const char* name : {"workspace.zuvo", "settings.json", "sync-state.json"})
    std::filesystem::remove(dir / name, ec);
  const std::vector<uint8_t> sealed = zuvo::encoding::encode_with(
      zuvo::EncodeMode::FastSnapshot,
      [&](zuvo::Bytes& out) { out.insert(out.end(), data, data + size); });
  {
    std::ofstream file(dir / "workspace.zuvo", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(sealed.data()),
               static_cast<std::streamsize>(sealed.size()));
  }
  auto config = kelmo::KelmoConfig::for_data_dir(dir, "fuzz");
  if (!config) std::abort();
  auto ws = kelmo::KelmoWorkspace::open(std::move(*config));
  if (ws) exercise(*ws);

  // The same bytes as they would come from the sync server, as a snapshot and as an update
  // stream, into a fresh workspace.
  for (const char* name : {"workspace.zuvo", "settings.json", "sync-state.json"})
    std::filesystem::remove(dir / name, ec);
  auto fresh_config = kelmo::KelmoConfig::for_data_dir(dir, "fuzz");
  if (!fresh_config) std::abort();
  auto fresh = kelmo::KelmoWorkspace::open(std::move(*fresh_config));
  if (!fresh) std::abort();
  if (auto merged = fresh->import_reconciled(sealed); merged && *merged) exercise(*fresh);
  const std::vector<uint8_t> stream = zuvo::encoding::encode_with(
      zuvo::EncodeMode::FastUpdates,
      [&](zuvo::Bytes& out) { out.insert(out.end(), data, data + size); });
  if (auto merged = fresh->import_reconciled(stream); merged && *merged) exercise(*fresh);
  return 0;
}
