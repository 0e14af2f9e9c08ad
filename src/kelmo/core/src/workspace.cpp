#include "kelmo/core/workspace.h"

#include "kelmo/core/persistence.h"

namespace kelmo {

KelmoResult<KelmoWorkspace> KelmoWorkspace::open(KelmoConfig config) {
  // Held for the whole open so that processes sharing the data directory bootstrap one after
  // the other. Taking it also creates the data directory on first start.
  ZUVO_ASSIGN_OR_RETURN(FileLock lock, FileLock::exclusive(config.workspace_path));
  // Still to come under this lock: load workspace.zuvo (or bootstrap), configure text styles,
  // read the sync checkpoint, repair the schema and save when anything changed.
  return KelmoWorkspace(std::move(config));
}

KelmoResult<KelmoSettings> KelmoWorkspace::update_settings(const KelmoSettings& next) {
  const KelmoSettings before = config_.settings();
  ZUVO_ASSIGN_OR_RETURN(KelmoSettings saved, config_.update_settings(next));
  if (saved.server_url != before.server_url || saved.sync_token != before.sync_token) {
    // Still to come: the checkpoint belongs to the old server or password, so clear it and
    // save it (a save failure is returned).
  }
  return saved;
}

KelmoResult<KelmoSettings> KelmoWorkspace::update_last_viewed_page_id(
    const std::optional<std::string>& page_id) {
  // Still to come: an id that names no page (page_map fails) is stored as absent.
  return config_.update_last_viewed_page_id(page_id);
}

}  // namespace kelmo
