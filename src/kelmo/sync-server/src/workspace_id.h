#pragma once
// How a workspace id names things in storage.

#include <string>
#include <string_view>

namespace kelmo::sync_server {

// The folder name of a workspace in the file backend: the lowercase hex SHA-256 of the id, so
// that any id gives a fixed-length name of [0-9a-f] only (no separator, no dot, no case fold).
std::string workspace_folder_name(std::string_view workspace_id);

}  // namespace kelmo::sync_server
