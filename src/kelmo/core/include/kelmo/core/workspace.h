#pragma once
// KelmoWorkspace: the open workspace of this process. For now it holds the configuration and
// settings; the document, the sync checkpoint and the last disk digest join it later.

#include <optional>
#include <string>

#include "kelmo/core/config.h"
#include "kelmo/core/error.h"

namespace kelmo {

class KelmoWorkspace {
 public:
  // Takes the workspace file lock for the duration of the open. Failures are KelmoError.
  static KelmoResult<KelmoWorkspace> open(KelmoConfig config);

  KelmoWorkspace(KelmoWorkspace&&) noexcept = default;
  KelmoWorkspace& operator=(KelmoWorkspace&&) noexcept = default;
  KelmoWorkspace(const KelmoWorkspace&) = delete;
  KelmoWorkspace& operator=(const KelmoWorkspace&) = delete;

  const KelmoConfig& config() const { return config_; }
  const std::string& workspace_id() const { return config_.workspace_id; }

  KelmoSettings settings() const { return config_.settings(); }
  // Saves the settings (locked read-merge-write of settings.json) and returns them as saved.
  KelmoResult<KelmoSettings> update_settings(const KelmoSettings& next);
  // Stores the last viewed page id (absent or blank clears it); returns the settings as saved.
  KelmoResult<KelmoSettings> update_last_viewed_page_id(const std::optional<std::string>& page_id);

 private:
  explicit KelmoWorkspace(KelmoConfig config) : config_(std::move(config)) {}

  KelmoConfig config_;
  // Still to come: SyncState sync_state_; ZuvoDoc doc_; std::optional<digest> last_disk_hash_.
};

}  // namespace kelmo
