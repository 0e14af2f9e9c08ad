# System libraries, all from Debian packages (see scripts/setup.sh). Each is wrapped in an
# imported target so that subsystem build files only name what they use.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
add_library(kelmo::lz4 ALIAS PkgConfig::LZ4)
add_library(kelmo::xxhash ALIAS PkgConfig::XXHASH)
