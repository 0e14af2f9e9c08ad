#pragma once
// The data directory a workspace fuzz target writes: KELMO_FUZZ_DIR when set (a memory-backed
// one keeps saves cheap), else a folder of this process under the temporary directory.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelmo::fuzz {

// `name` tells the targets' folders apart when none is named.
inline std::filesystem::path data_dir(const char* name) {
  static const std::filesystem::path dir = [name] {
    const char* env = std::getenv("KELMO_FUZZ_DIR");
    std::filesystem::path d = env && *env
                                  ? std::filesystem::path(env)
                                  : std::filesystem::temp_directory_path() /
                                        (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace kelmo::fuzz
