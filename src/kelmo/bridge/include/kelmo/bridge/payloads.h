#pragma once
// Command payloads, decoded from the whole request body: an object with camelCase keys
// (unknown keys ignored; optional keys may be missing or null) or an array holding the values in
// field order. Errors are texts for a 400 answer.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelmo/core/config.h"
#include "kelmo/model/inputs.h"
#include "zuvo/common/result.h"

namespace kelmo::bridge {

struct DecodeError {
  std::string message;
};

template <typename T>
using DecodeResult = zuvo::Result<T, DecodeError>;

struct EmptyPayload {};
struct GetWorkspacePayload {
  std::optional<std::string> page_id;
};
struct ReadNotePayload {
  std::string page_id;
};
struct UpdateNotePayload {
  std::string page_id;
  std::optional<std::string> expected_updated_at;
  std::vector<NoteAction> actions;
};
struct UpdatePagePayload {
  std::string page_id;
  std::optional<std::string> expected_revision;
  std::vector<PageMutation> mutations;
};
struct UpdatePageBlocksPayload {
  std::string page_id;
  std::optional<std::string> expected_updated_at;
  std::vector<BlockInput> blocks;
};
struct CreatePagePayload {
  std::optional<std::string> title;
};
struct DeletePagePayload {
  std::string page_id;
};
struct SearchPagesPayload {
  std::string query;
};
struct SearchTextPayload {
  std::string query;
  std::optional<std::uint64_t> limit;
};
struct GetBacklinksPayload {
  std::string page_id;
};
struct UpdateLastViewedPagePayload {
  std::optional<std::string> page_id;
};
struct UpdateSettingsPayload {
  KelmoSettings settings;
};
struct VerifySyncServerPayload {
  std::string server_url;
  std::string sync_token;
};

template <typename T>
DecodeResult<T> decode_payload(const nlohmann::json& body);

}  // namespace kelmo::bridge
