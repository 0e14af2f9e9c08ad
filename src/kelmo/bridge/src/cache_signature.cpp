/*
 * Reads a file's size and its modification time to the nanosecond through stat, which follows
 * symlinks; a failing stat, as for a missing file, gives nullopt.
 */
#include "kelmo/bridge/cache_signature.h"

#include <sys/stat.h>

namespace kelmo::bridge {

std::optional<CacheFileSignature> cache_file_signature(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return CacheFileSignature{static_cast<uint64_t>(info.st_size),
                            static_cast<int64_t>(info.st_mtim.tv_sec),
                            static_cast<int64_t>(info.st_mtim.tv_nsec)};
}

}  // namespace kelmo::bridge
