#pragma once
// Semantic Versioning 2.0.0 versions: MAJOR.MINOR.PATCH, an optional pre-release after "-" and
// optional build metadata after "+". Numbers have no leading zeros (0 itself is fine), nothing
// may stand before the major number ("v1.2.3" is not a version) and nothing after the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo::bridge {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Whether a sync server reporting `reported` speaks the protocol `expected` names: both must be
// versions and their major numbers equal.
bool sync_server_versions_are_compatible(std::string_view expected, std::string_view reported);

}  // namespace kelmo::bridge
